// quarlen-sandbox: the stand-in host on the command line. It loads a plugin
// module exactly as the host does and plays a scripted match against it.
//
// stdout carries the host's console and nothing else; everything the sandbox
// says itself goes to stderr, each line beginning "sandbox: ".

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "match_runner.h"
#if KELVORA_GRAPHICS
#include "live_window.h"
#include "offscreen_renderer.h"
#endif
#include "script.h"
#include "settings_file.h"
#include "stop_request.h"
#include "trace.h"
#include "version.h"

namespace sandbox {
extern const std::string_view kDefaultMatch;
}  // namespace sandbox

namespace {

using namespace sandbox;

void say(const std::string& text) {
  // One "sandbox: " per line, even when a text brings its own line breaks.
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) std::cerr << "sandbox: " << line << '\n';
  std::cerr.flush();
}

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
    "4 an output could not be written, 130/143 stopped by SIGINT/SIGTERM.\n";

// The script language, from the same table docs/sandbox.md shows.
void printScriptHelp() {
  std::cout << "\nA script is one command a line; '#' starts a comment; a NAME or TEXT is one word or a\n"
               "\"double-quoted text\" with \\\" and \\\\ escapes. The whole script is checked before it runs.\n\n";
  constexpr std::size_t kIndent = 28, kWidth = 100;
  for (const auto& doc : commandDocs()) {
    const std::string usage = doc.usage;
    std::string line = "  " + usage + std::string(usage.size() + 2 < kIndent ? kIndent - usage.size() - 2 : 1, ' ');
    std::istringstream words(doc.meaning);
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
  std::cout << "\nThe slider's text entry (ui type) takes a number, or an operation on the value it shows:\n"
               "+5 adds, +-5 subtracts (-5 is the number -5), *2 multiplies, /2 divides; Dear ImGui lets\n"
               "only 0-9 . + - * / e E through. ui click presses the widget's centre.\n"
               "More, with the default match and the kept-settings file: docs/sandbox.md.\n";
}

struct Options {
  std::optional<std::string> module, script, config, trace, screenshot, guiInput;
  bool gui = false, watch = false;
};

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

// Returns the exit code when the command line says to stop now.
std::optional<int> parseArgs(int argc, char** argv, Options& opt) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::optional<std::string>& into) -> bool {
      if (i + 1 >= args.size() || args[i + 1].empty()) {
        say("command line: " + a + " needs a value; see --help");
        return false;
      }
      if (into) {
        say("command line: " + a + " given twice");
        return false;
      }
      into = args[++i];
      return true;
    };
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      printScriptHelp();
      return kExitDone;
    } else if (a == "--version") {
      std::cout << "quarlen-sandbox " << KELVORA_VERSION_TEXT << " (plugin API " << QUARLEN_PLUGIN_API_VERSION << ")\n";
      return kExitDone;
    } else if (a == "--module") {
      if (!value(opt.module)) return kExitBadInput;
    } else if (a == "--script") {
      if (!value(opt.script)) return kExitBadInput;
    } else if (a == "--config") {
      if (!value(opt.config)) return kExitBadInput;
    } else if (a == "--trace") {
      if (!value(opt.trace)) return kExitBadInput;
    } else if (a == "--screenshot") {
      if (!value(opt.screenshot)) return kExitBadInput;
    } else if (a == "--gui") {
      opt.gui = true;
    } else if (a == "--watch") {
      opt.watch = true;
    } else if (a == "--gui-input") {
      if (!value(opt.guiInput)) return kExitBadInput;
    } else {
      say("command line: unknown argument '" + a + "'; see --help");
      return kExitBadInput;
    }
  }
  if ((opt.watch || opt.guiInput) && !opt.gui) {
    say(std::string("command line: ") + (opt.watch ? "--watch" : "--gui-input") + " needs --gui");
    return kExitBadInput;
  }
  return std::nullopt;
}

// A whole input file; nothing, having said why (naming `what`), when it
// cannot be read.
std::optional<std::string> readTextFile(const std::string& file, const std::string& what) {
  std::error_code ec;
  if (std::filesystem::is_directory(file, ec)) {
    say(file + ": cannot read " + what + ": it is a directory");
    return std::nullopt;
  }
  errno = 0;
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    say(file + ": cannot read " + what + ": " + std::strerror(errno ? errno : ENOENT));
    return std::nullopt;
  }
  std::string text(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) {
    say(file + ": cannot read " + what + ": " + std::strerror(errno ? errno : EIO));
    return std::nullopt;
  }
  return text;
}

std::optional<std::string> readScript(const Options& opt, std::string& name) {
  if (!opt.script) {
    name = "default match";
    return std::string(kDefaultMatch);
  }
  if (*opt.script == "-") {
    name = "stdin";
    return std::string(std::istreambuf_iterator<char>(std::cin), {});
  }
  name = *opt.script;
  return readTextFile(name, "the script");
}

int runSandbox(const Options& opt) {
  std::string scriptName;
  auto text = readScript(opt, scriptName);
  if (!text) return kExitBadInput;
  Script script;
  try {
    script = parseScript(*text, scriptName);
  } catch (const ScriptError& e) {
    say(e.what());
    return kExitBadInput;
  }

#if KELVORA_GRAPHICS
  std::string guiInput;
  if (opt.guiInput) {
    auto input = readTextFile(*opt.guiInput, "the gui input");
    if (!input) return kExitBadInput;
    guiInput = std::move(*input);
    try {
      checkLiveInput(guiInput, *opt.guiInput);
    } catch (const ScriptError& e) {
      say(e.what());
      return kExitBadInput;
    }
  }
#endif

  World& world = World::get();
  world.reset();
  world.setJournaling(false);
  std::optional<SettingsFile> settings;
  if (opt.config) {
    try {
      settings = SettingsFile::open(*opt.config, say);
    } catch (const SettingsError& e) {
      say(e.what());
      return kExitBadInput;
    }
    world.setStoredValues(settings->values());
  }
  std::optional<TraceFile> trace;
  if (opt.trace) {
    try {
      trace.emplace(*opt.trace);
    } catch (const std::exception& e) {
      say(e.what());
      return kExitOutputFailed;
    }
    world.setCallSink([&](const Call& call) { trace->write(world, call); });
  }
  world.setConsoleSink([](const std::string& line) {
    std::cout << line << '\n';
    std::cout.flush();
  });

  SettingsHost host;
#if KELVORA_GRAPHICS
  std::unique_ptr<OffscreenRenderer> renderer;
  if (opt.screenshot && !opt.gui) {
    try {
      renderer = std::make_unique<OffscreenRenderer>(host.context(), SettingsHost::kWidth, SettingsHost::kHeight);
    } catch (const std::exception& e) {
      say(std::string(e.what()) + "; no screenshot can be written to '" + *opt.screenshot + "'");
      return kExitOutputFailed;
    }
  }
#else
  if (opt.screenshot || opt.gui) {
    say("this build of the sandbox has no graphics: --screenshot and --gui are not available");
    return kExitBadInput;
  }
#endif

  const std::filesystem::path module =
      opt.module ? std::filesystem::path(*opt.module) : executableDir() / kDefaultModule;
  // What the sandbox says is also shown in the live window's console.
  std::vector<std::string> notes;
  const std::function<void(const std::string&)> sayAndNote = [&](const std::string& line) {
    say(line);
    notes.push_back(line);
  };
  MatchRunner runner(world, host, module, sayAndNote);
  try {
    runner.load();
  } catch (const LoadError& e) {
    say(e.what());
    return kExitLoadFailed;
  }

  // What the run starts from, so that only its own changes are kept.
  std::map<std::string, std::string> started;
  for (const auto& cv : world.cvars()) started[cv.name] = cv.value;

  int code = runner.checkAgainstPage(script) ? runner.run(script) : kExitBadInput;
#if KELVORA_GRAPHICS
  if (opt.gui && code == kExitDone) {
    LiveOptions live;
    live.screenshot = opt.screenshot ? &*opt.screenshot : nullptr;
    live.input = opt.guiInput ? &guiInput : nullptr;
    live.inputName = opt.guiInput.value_or("");
    live.watch = opt.watch;
    code = runLiveWindow(runner, world, host, live, sayAndNote, notes);
  }
  if (renderer) {
    // One more frame with the input where the script left it: after a
    // `ui hover` the tooltip shows.
    if (host.attached()) host.frame();
    try {
      renderer->writePng(*opt.screenshot);
    } catch (const std::exception& e) {
      say(e.what());
      if (code == kExitDone) code = kExitOutputFailed;
    }
  }
#endif
  // As the host does at exit.
  runner.unload();
  if (settings) {
    std::map<std::string, std::string> changes;
    for (const auto& cv : world.cvars()) {
      auto before = started.find(cv.name);
      if (cv.saveToCfg && (before == started.end() || before->second != cv.value)) changes[cv.name] = cv.value;
    }
    try {
      settings->update(changes);
    } catch (const std::exception& e) {
      say(e.what());
      if (code == kExitDone) code = kExitOutputFailed;
    }
  }
  if (trace) {
    world.setCallSink({});
    try {
      trace->close();
    } catch (const std::exception& e) {
      say(e.what());
      if (code == kExitDone) code = kExitOutputFailed;
    }
  }
  if (const int sig = stopRequested()) return 128 + sig;
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (auto stop = parseArgs(argc, argv, opt)) return *stop;
  watchStopSignals();
  try {
    return runSandbox(opt);
  } catch (const std::exception& e) {
    say(std::string("internal error: ") + e.what());
    return kExitOutputFailed;
  }
}
