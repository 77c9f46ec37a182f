#include "options.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <utility>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "exit_codes.h"
#include "lines.h"
#include "quarlen/plugin.h"
#include "script.h"
#include "stop_request.h"
#include "version.h"
#include "views.h"

namespace sandbox {

namespace fs = std::filesystem;

extern const std::string_view kDefaultMatch;

namespace {

const char* const kUsage =
    "usage: quarlen-sandbox [--module FILE] [--script FILE|-] [--config FILE] [--trace FILE]\n"
    "                       [--screenshot FILE] [--gui [--watch] [--gui-input FILE]] [--help] [--version]\n"
    "\n"
    "Loads a Quarlen plugin module as the host does and plays a match against it.\n"
    "\n"
    "  --module FILE      the module to load (default: the Kelvora module beside this program)\n"
    "  --script FILE|-    the match to play, from a file or standard input (default: the built-in\n"
    "                     2-on-2 match that shows every behaviour)\n"
    "  --config FILE      keep console variables between runs in FILE\n"
    "  --trace FILE       write every host SDK call the module makes to FILE, one JSON object a\n"
    "                     line: match time, via, operation, handle (a car's owner), arguments\n"
    "  --screenshot FILE  write the settings page as it stands at the end as a PNG\n"
    "  --gui              after the script, a live window: the settings page, a match panel with\n"
    "                     Unload / Load / Reload of the module, and the console with a command\n"
    "                     line where any script command runs at once\n"
    "  --watch            with --gui: reload the module whenever its file changes\n"
    "  --gui-input FILE   with --gui: synthetic input in place of a person (see docs/sandbox.md)\n"
    "\n"
    "stdout carries the host's console; the sandbox's own words go to stderr.\n"
    "Exit status: 0 done, 1 module not loaded, 2 bad command line or script, 3 an expect failed,\n"
    "4 an output could not be written, 5 an internal error, 6 the console (stdout) could not be\n"
    "written, 129/130/143 stopped by SIGHUP/SIGINT/SIGTERM.\n";

// One entry a line: the usage in a column of its own, the meaning wrapped
// beside it.
void printEntries(const std::vector<std::pair<std::string, std::string>>& entries) {
  constexpr std::size_t kIndent = 28, kWidth = 100;
  for (const auto& [usage, meaning] : entries) {
    std::string line = "  " + usage + std::string(usage.size() + 2 < kIndent ? kIndent - usage.size() - 2 : 1, ' ');
    std::istringstream words(meaning);
    bool first = true;
    for (std::string word; words >> word; first = false) {
      if (!first && line.size() + 1 + word.size() > kWidth) {
        std::cout << line << '\n';
        line = std::string(kIndent, ' ');
        first = true;
      }
      line += (first ? "" : " ") + word;
    }
    std::cout << line << '\n';
  }
}

// The script language and the live window's input, from the same tables
// docs/sandbox.md shows.
void printLanguageHelp() {
  std::cout << "\nA script is one command a line; '#' starts a comment; a NAME or TEXT is one word or a\n"
               "\"double-quoted text\" with \\\" and \\\\ escapes. The whole script is checked before it runs.\n\n";
  std::vector<std::pair<std::string, std::string>> commands;
  for (const auto& doc : commandDocs()) commands.emplace_back(doc.usage, doc.meaning);
  printEntries(commands);
  std::cout << "\nThe slider's text entry (ui type) takes a number, or an operation on the value it shows:\n"
               "+5 adds, +-5 subtracts (-5 is the number -5), *2 multiplies, /2 divides; Dear ImGui lets\n"
               "only 0-9 . + - * / e E through. ui click presses the widget's centre.\n";
  if (const auto actions = guiInputHelp(); !actions.empty()) {
    std::cout << "\nSynthetic input (--gui-input FILE), one action a line, checked before anything runs:\n\n";
    printEntries(actions);
  }
  std::cout << "\nMore, with the default match and the kept-settings file: docs/sandbox.md.\n";
}

std::filesystem::path executableDir() {
#if defined(_WIN32)
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return std::filesystem::path(std::wstring(buf, n)).parent_path();
#else
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::current_path() : self.parent_path();
#endif
}

#if defined(_WIN32)
constexpr const char* kDefaultModule = "Kelvora.dll";
#else
constexpr const char* kDefaultModule = "Kelvora.so";
#endif

// The options that take a value, each with the field it fills.
struct ValueOption {
  const char* flag;
  std::optional<std::string> Options::*field;
};
constexpr ValueOption kValueOptions[] = {
    {"--module", &Options::module}, {"--script", &Options::script},         {"--config", &Options::config},
    {"--trace", &Options::trace},   {"--screenshot", &Options::screenshot}, {"--gui-input", &Options::guiInput},
};

}  // namespace

namespace {

// --help and --version print and end the run.
std::optional<int> infoFlag(const std::string& a) {
  if (a == "--help" || a == "-h") {
    std::cout << kUsage;
    printLanguageHelp();
    return kExitDone;
  }
  if (a == "--version") {
    std::cout << "quarlen-sandbox " << KELVORA_VERSION_TEXT << " (plugin API " << QUARLEN_PLUGIN_API_VERSION << ")\n";
    return kExitDone;
  }
  return std::nullopt;
}

// An option that takes a value, with the word after it; `i` moves past it.
std::optional<int> takeValue(const std::vector<std::string>& args, std::size_t& i, Options& opt, const Say& say) {
  const std::string& a = args[i];
  const ValueOption* known = nullptr;
  for (const auto& o : kValueOptions)
    if (a == o.flag) known = &o;
  if (!known) {
    say("command line: unknown argument '" + a + "'; see --help");
    return kExitBadInput;
  }
  auto& into = opt.*(known->field);
  if (i + 1 >= args.size() || args[i + 1].empty()) {
    say("command line: " + a + " needs a value; see --help");
    return kExitBadInput;
  }
  if (into) {
    say("command line: " + a + " given twice");
    return kExitBadInput;
  }
  into = args[++i];
  return std::nullopt;
}

// Two options that name one file would have the run read and write it at
// once (a trace written over the kept settings): refused. Files that exist
// are compared by identity (links and other spellings alike), others by
// their resolved path.
// Where a path leads, for a file that may not exist yet: absolute, each
// link followed (a dangling one to its target), "." and ".." taken out.
std::optional<fs::path> resolvedPath(const std::string& file) {
  std::error_code ec;
  fs::path p = fs::absolute(file, ec);
  if (ec) return std::nullopt;
  for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(p, ec)); ++hops) {
    const fs::path target = fs::read_symlink(p, ec);
    if (ec) return std::nullopt;
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  p = fs::weakly_canonical(p, ec);
  if (ec) return std::nullopt;
  return p.lexically_normal();
}

std::optional<int> checkDistinctFiles(const Options& opt, const Say& say) {
  const std::pair<const char*, const std::optional<std::string>*> named[] = {
      {"--module", &opt.module}, {"--script", &opt.script},         {"--config", &opt.config},
      {"--trace", &opt.trace},   {"--screenshot", &opt.screenshot}, {"--gui-input", &opt.guiInput},
  };
  auto same = [](const std::string& a, const std::string& b) {
    std::error_code ec;
    if (fs::equivalent(a, b, ec) && !ec) return true;
    const auto ra = resolvedPath(a), rb = resolvedPath(b);
    return ra && rb && *ra == *rb;
  };
  for (std::size_t i = 0; i < std::size(named); ++i) {
    for (std::size_t j = i + 1; j < std::size(named); ++j) {
      const auto& a = *named[i].second;
      const auto& b = *named[j].second;
      if (!a || !b || *a == "-" || *b == "-" || !same(*a, *b)) continue;
      say(std::string("command line: ") + named[i].first + " and " + named[j].first + " name the same file '" + *b +
          "'");
      return kExitBadInput;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<int> parseArgs(int argc, char** argv, Options& opt, const Say& say) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (auto stop = infoFlag(a)) return stop;
    if (a == "--gui" || a == "--watch") {
      (a == "--gui" ? opt.gui : opt.watch) = true;
      continue;
    }
    if (auto bad = takeValue(args, i, opt, say)) return bad;
  }
  if ((opt.watch || opt.guiInput) && !opt.gui) {
    say(std::string("command line: ") + (opt.watch ? "--watch" : "--gui-input") + " needs --gui");
    return kExitBadInput;
  }
  return checkDistinctFiles(opt, say);
}

std::filesystem::path modulePath(const Options& opt) {
  return opt.module ? std::filesystem::path(*opt.module) : executableDir() / kDefaultModule;
}

namespace {

std::string nulRefusal(const std::string& name, long line, const std::string& what) {
  return located(name, static_cast<int>(line)) + "a NUL byte in the line: a" + what.substr(3) + " is text";
}

std::string tooLong(const std::string& name, const std::string& what) {
  return name + ": cannot read " + what + ": it is longer than " + std::to_string(kMaxInputBytes >> 20) + " MiB";
}

std::string readFailure(const std::string& name, const std::string& what, int err) {
  return name + ": cannot read " + what + ": " + std::strerror(err);
}

// `in` to its end, bounded, refusing NUL bytes as soon as one is read.
std::optional<std::string> readStream(std::FILE* in, const std::string& name, const std::string& what, const Say& say) {
  std::string text;
  char buf[65536];
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, in);
    if (const void* nul = std::memchr(buf, '\0', n)) {
      const char* end = static_cast<const char*>(nul);
      const auto line =
          1 + std::count(text.begin(), text.end(), '\n') + std::count(static_cast<const char*>(buf), end, '\n');
      say(nulRefusal(name, line, what));
      return std::nullopt;
    }
    text.append(buf, n);
    if (text.size() > kMaxInputBytes) {
      say(tooLong(name, what));
      return std::nullopt;
    }
    if (n == sizeof buf) continue;
    if (!std::ferror(in)) return text;
    if (!stopping()) say(readFailure(name, what, errno ? errno : EIO));
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> readTextFile(const std::string& file, const std::string& what, const Say& say) {
  std::error_code ec;
  if (std::filesystem::is_directory(file, ec)) {
    say(file + ": cannot read " + what + ": it is a directory");
    return std::nullopt;
  }
  errno = 0;
  std::FILE* in = std::fopen(file.c_str(), "rb");
  if (!in) {
    if (!stopping()) say(readFailure(file, what, errno ? errno : ENOENT));
    return std::nullopt;
  }
  auto text = readStream(in, file, what, say);
  std::fclose(in);
  return text;
}

std::optional<std::string> readScript(const Options& opt, std::string& name, const Say& say) {
  if (!opt.script) {
    name = "default match";
    return std::string(kDefaultMatch);
  }
  if (*opt.script == "-") {
    name = "stdin";
    if (opt.stdinClosed) {
      say("stdin: cannot read the script: standard input is closed");
      return std::nullopt;
    }
    return readStream(stdin, name, "the script", say);
  }
  name = *opt.script;
  return readTextFile(name, "the script", say);
}

}  // namespace sandbox
