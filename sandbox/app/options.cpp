/*
 * Turns the command line into an Options value by walking one static table whose rows point at
 * Options members, so parsing, help, the checks between options and the round trip through string
 * fields all loop over the same rows. parseArgs() stores the values in argument order, then checks
 * needed options, then files named twice, and stops at the first mistake with an exit status.
 * optionFields() and optionsOf() carry the result through the worker's brief as plain strings. An
 * option added to the table is picked up by all of these without further code.
 */
#include "app/options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include "app/input_help.h"
#include "base/exit_status.h"
#include "base/text.h"
#include "platform/platform.h"
#include "quarlen/plugin.h"
#include "script/script.h"
#include "version.h"

namespace sandbox {

namespace fs = std::filesystem;

namespace {
// Declared ahead because the table holds the addresses of both functions, while printHelp() in
// turn reads the table.
void printHelp();
void printVersion();
}  // namespace

// Each row sets exactly one of text, on, seconds and prints, and that choice decides how the
// parser treats it. Row order is also the order of the usage line, of --help and of the fields in
// the brief. The array is static, so pointers to its rows stay valid after the call.
std::span<const OptionRow> optionTable() {
  static const OptionRow table[] = {
      {.flag = "--module",
       .value = "FILE",
       .text = &Options::module,
       .namesFile = true,
       .help = "the module to load (default: the Kelvora module beside this program)"},
      {.flag = "--script",
       .value = "FILE|-",
       .text = &Options::script,
       .namesFile = true,
       .help = "the match to play, from a file or standard input (default: the built-in 2-on-2 match that shows "
               "every behaviour of Kelvora; for another module, a neutral match: a kickoff and a car)"},
      {.flag = "--config",
       .value = "FILE",
       .text = &Options::config,
       .namesFile = true,
       .help = "keep console variables between runs in FILE"},
      {.flag = "--trace",
       .value = "FILE",
       .text = &Options::trace,
       .namesFile = true,
       .help = "write every host SDK call the module makes to FILE, one JSON object a line: match time, via, "
               "operation, handle (a car's owner), arguments"},
      {.flag = "--screenshot",
       .value = "FILE",
       .text = &Options::screenshot,
       .namesFile = true,
       .help = "write the settings page as it stands at the end as a PNG"},
      {.flag = "--gui",
       .on = &Options::gui,
       .help = "after the script, a live window: the settings page, a match panel with Unload / Load / Reload of "
               "the module, and the console with a command line where any script command runs at once"},
      {.flag = "--watch",
       .on = &Options::watch,
       .needs = "--gui",
       .help = "reload the module whenever its file changes; after the module crashed, play the run again with "
               "its next build"},
      {.flag = "--gui-input",
       .value = "FILE",
       .text = &Options::guiInput,
       .needs = "--gui",
       .namesFile = true,
       .help = "synthetic input in place of a person (see docs/sandbox.md)"},
      {.flag = "--hang-after",
       .value = "SECONDS",
       .seconds = &Options::hangAfter,
       .help = "end the run when a call into the module (its load, a hook, a timeout, the settings page, its "
               "unload) has not returned after SECONDS: the module hung (default 10; 0: no bound)"},
      {.flag = "--help", .help = "this text, with the script language", .alias = "-h", .prints = printHelp},
      {.flag = "--version",
       .help = "the sandbox's version and the plugin API version it speaks",
       .prints = printVersion},
  };
  return table;
}

namespace {

// The member pointers are tested first because applying a null one is undefined. A flag counts as
// given once it is true, and a row that only prints is never given.
bool given(const OptionRow& row, const Options& opt) {
  if (row.text) return (opt.*row.text).has_value();
  if (row.seconds) return (opt.*row.seconds).has_value();
  return row.on && opt.*row.on;
}

// A number of seconds, 0 or more, as a person writes one ("10", "0.5").
std::optional<double> secondsOf(const std::string& text) {
  // strtod() sets errno on an error but does not clear it on success, so a value left from earlier
  // would look like a failure.
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  // strtod() is laxer than wanted. The end check refuses "10s", errno refuses "1e999", and the
  // digit check refuses " 5", "+5", ".5" and "inf". The empty test comes first, so text[0] is read
  // only when there is a character.
  if (text.empty() || end != text.c_str() + text.size() || errno != 0 || !std::isfinite(value) || value < 0 ||
      !std::isdigit(static_cast<unsigned char>(text[0])))
    return std::nullopt;
  return value;
}

// Matches the whole word, so "--module=x" finds nothing. Null means unknown, and what that amounts
// to is left to the caller: a user's mistake in parseArgs(), an internal error elsewhere.
const OptionRow* findOption(std::string_view flag) {
  for (const auto& row : optionTable())
    if (flag == row.flag || (row.alias && flag == row.alias)) return &row;
  return nullptr;
}

// Returns the first row whose column equals the value. The value must not be null, since a null
// would match the first row that merely leaves that column unset.
template <class Column, class Value>
const OptionRow& rowWhere(Column column, Value value) {
  for (const auto& row : optionTable())
    if (row.*column == value) return row;
  SANDBOX_INTERNAL_ERROR("an option the table lacks");
}

const OptionRow& optionPrinting(void (*prints)()) { return rowWhere(&OptionRow::prints, prints); }

// [SECTION] --help

constexpr std::size_t kIndent = 28, kWidth = 100;

// Also fixes the width of the first column in --help: "--module FILE", or the bare flag when the
// row takes no value.
std::string usageOf(const OptionRow& row) {
  return std::string(row.flag) + (row.value ? " " + std::string(row.value) : "");
}

// "[--gui [--watch] [--gui-input FILE]]": an option with those that need it.
std::string synopsisOf(const OptionRow& row) {
  std::string out = "[" + usageOf(row);
  // Recurses into the rows that need this one, so a circle of needs in the table would never end.
  // The string_view makes the comparison one of text, not of addresses.
  for (const auto& inner : optionTable())
    if (inner.needs && inner.needs == std::string_view(row.flag)) out += " " + synopsisOf(inner);
  return out + "]";
}

void printUsage() {
  const std::string start = "usage: quarlen-sandbox";
  std::string line = start;
  for (const auto& row : optionTable()) {
    // Skipped here because synopsisOf() has already put it inside the brackets of the option it
    // needs.
    if (row.needs) continue;
    const std::string piece = synopsisOf(row);
    // The 1 is the blank before the piece. Continuation lines start with 22 blanks, the length of
    // the "usage: quarlen-sandbox" start, so pieces line up. A piece is never split: one longer
    // than 77 characters would run past column 100.
    if (line.size() + 1 + piece.size() > kWidth) {
      std::cout << line << '\n';
      line = std::string(start.size(), ' ');
    }
    line += " " + piece;
  }
  std::cout << line << '\n';
}

// One entry a line: the usage in a column of its own, the meaning wrapped
// beside it.
void printEntries(const std::vector<std::pair<std::string, std::string>>& entries) {
  for (const auto& [usage, meaning] : entries) {
    // "--module FILE" has 13 characters, so 2 + 13 + 13 blanks reach column 28. The sizes are
    // unsigned, hence the comparison before the subtraction; a usage of 26 characters or more gets
    // a single blank.
    std::string line = "  " + usage + std::string(usage.size() + 2 < kIndent ? kIndent - usage.size() - 2 : 1, ' ');
    std::istringstream words(meaning);
    bool first = true;
    for (std::string word; words >> word; first = false) {
      // The first word of a line is placed whatever its length, so an overlong word does not leave
      // an empty line before it.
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
  printEntries(referenceOf(commandTable()));
  std::cout << "\nThe slider's text entry (" << wordsOf(Op::UiType)
            << ") takes a number, or an operation on the value it shows:\n"
               "+5 adds, +-5 subtracts (-5 is the number -5), *2 multiplies, /2 divides; Dear ImGui lets\n"
               "only 0-9 . + - * / e E through. "
            << wordsOf(Op::UiClick) << " presses the widget's centre.\n";
  if (const auto actions = guiInputHelp(); !actions.empty()) {
    std::cout << "\nSynthetic input (" << usageOf(optionRow(&Options::guiInput))
              << "), one action a line, checked before anything runs:\n\n";
    printEntries(actions);
  }
  std::cout << "\nMore, with the default match and the kept-settings file: docs/sandbox.md.\n";
}

void printHelp() {
  printUsage();
  std::cout << "\nLoads a Quarlen plugin module as the host does and plays a match against it.\n\nOptions:\n\n";
  std::vector<std::pair<std::string, std::string>> options;
  // An option that needs another says so in front of its meaning, as in "with --gui: reload the
  // module whenever its file changes".
  for (const auto& row : optionTable())
    options.emplace_back(usageOf(row), row.needs ? "with " + std::string(row.needs) + ": " + row.help : row.help);
  printEntries(options);
  std::cout << "\nstdout carries the host's console; the sandbox's own words go to stderr.\n\nExit statuses:\n\n";
  std::vector<std::pair<std::string, std::string>> statuses;
  for (const auto& row : exitStatusTable()) statuses.emplace_back(std::to_string(row.code), row.meaning);
  printEntries(statuses);
  printLanguageHelp();
}

void printVersion() {
  std::cout << "quarlen-sandbox " << KELVORA_VERSION_TEXT << " (plugin API " << QUARLEN_PLUGIN_API_VERSION << ")\n";
}

// [SECTION] Parsing

// An option that takes a value, with the word after it; `i` moves past it.
std::optional<int> takeValue(const OptionRow& row, const std::vector<std::string>& args, std::size_t& i, Options& opt,
                             const TextSink& say) {
  // An empty word counts as no value, so --module "" is refused here and does not become an empty
  // path.
  if (i + 1 >= args.size() || args[i + 1].empty()) {
    say("command line: " + args[i] + " needs a value; see " + optionPrinting(printHelp).flag);
    return kExitBadInput;
  }
  // Must come before the value is stored, as given() is true for this row from then on. Plain
  // flags do not pass here, so repeating one is harmless.
  if (given(row, opt)) {
    say("command line: " + args[i] + " given twice");
    return kExitBadInput;
  }
  // `i` now stands on the value and the loop in parseArgs() steps past it, which is why the
  // message below names args[i - 1].
  const std::string& value = args[++i];
  if (row.seconds) {
    opt.*row.seconds = secondsOf(value);
    if (opt.*row.seconds) return std::nullopt;
    say("command line: " + args[i - 1] + " takes a number of seconds, 0 or more, not '" + terminalSafe(value) + "'");
    return kExitBadInput;
  }
  auto& into = opt.*row.text;
  // "-" keeps an empty path. fileNamed() would turn it into a file called "-" in the current
  // folder.
  into = row.namesFile && value != "-" ? fileNamed(value) : NamedFile{value, {}};
  return std::nullopt;
}

// Where an absolute path leads, for a file that may not exist yet: each
// link followed (a dangling one to its target), "." and ".." taken out.
std::optional<fs::path> resolvedPath(fs::path p) {
  std::error_code ec;
  // The limit of 40 hops ends a circle of links, such as a to b to a. The links are followed by
  // hand because weakly_canonical() treats a dangling link as a name that does not exist and would
  // leave it in place.
  for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(p, ec)); ++hops) {
    const fs::path target = fs::read_symlink(p, ec);
    if (ec) return std::nullopt;
    // A relative target counts from the link's own folder, not the current one: /a/link pointing
    // to x/y leads to /a/x/y.
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  p = fs::weakly_canonical(p, ec);
  if (ec) return std::nullopt;
  return p.lexically_normal();
}

// Two options that name one file would have the run read and write it at
// once (a trace written over the kept settings): refused. Files that exist
// are compared by identity (links and other spellings alike), others by
// their resolved path.
std::optional<int> checkDistinctFiles(const Options& opt, const TextSink& say) {
  std::vector<const OptionRow*> named;
  for (const auto& row : optionTable())
    if (row.namesFile && given(row, opt) && (opt.*row.text)->given != "-") named.push_back(&row);
  auto same = [](const NamedFile& a, const NamedFile& b) {
    std::error_code ec;
    // equivalent() needs files that exist. When it reports an error, the answer comes from the
    // resolved paths below; if one of those cannot be found, the two count as different files.
    if (fs::equivalent(a.path, b.path, ec) && !ec) return true;
    const auto ra = resolvedPath(a.path), rb = resolvedPath(b.path);
    return ra && rb && *ra == *rb;
  };
  for (std::size_t i = 0; i < named.size(); ++i) {
    // Starting at i + 1 compares each pair once and no file with itself. With "--config a.txt
    // --trace ./a.txt" and no such file yet, both resolve to the same path, and the message quotes
    // './a.txt', the spelling of the later row.
    for (std::size_t j = i + 1; j < named.size(); ++j) {
      const NamedFile& a = *(opt.*named[i]->text);
      const NamedFile& b = *(opt.*named[j]->text);
      if (!same(a, b)) continue;
      say(std::string("command line: ") + named[i]->flag + " and " + named[j]->flag + " name the same file '" +
          b.given + "'");
      return kExitBadInput;
    }
  }
  return std::nullopt;
}

// Runs after the whole command line is read, so "--watch --gui" is as good as "--gui --watch".
std::optional<int> checkNeeds(const Options& opt, const TextSink& say) {
  for (const auto& row : optionTable()) {
    if (!row.needs || !given(row, opt)) continue;
    const OptionRow* needed = findOption(row.needs);
    if (!needed) SANDBOX_INTERNAL_ERROR(std::string(row.flag) + " needs an option the table lacks");
    if (given(*needed, opt)) continue;
    say(std::string("command line: ") + row.flag + " needs " + row.needs);
    return kExitBadInput;
  }
  return std::nullopt;
}

}  // namespace

// Expects argc to be at least 1, since the program's name is skipped.
std::optional<int> parseArgs(int argc, char** argv, Options& opt, const TextSink& say) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const OptionRow* row = findOption(args[i]);
    if (!row) {
      say("command line: unknown argument '" + args[i] + "'; see " + optionPrinting(printHelp).flag);
      return kExitBadInput;
    }
    // Acts as soon as it is reached: a mistake before --help is reported instead of the help, one
    // after it is not looked at, and the checks at the end do not run.
    if (row->prints) {
      row->prints();
      return kExitDone;
    }
    if (row->on) {
      opt.*row->on = true;
      continue;
    }
    if (auto bad = takeValue(*row, args, i, opt, say)) return bad;
  }
  if (auto bad = checkNeeds(opt, say)) return bad;
  return checkDistinctFiles(opt, say);
}

NamedFile fileNamed(const std::string& given) {
  std::error_code ec;
  // absolute() does not ask that the file exist and leaves links unresolved; resolvedPath()
  // follows them when files are compared.
  fs::path path = fs::absolute(given, ec);
  return {given, ec ? fs::path(given) : std::move(path)};
}

// The length of a field list tells its kind: three strings for a text option, one for a flag, two
// for seconds. optionsOf() relies on these lengths, so both must change together. stdinClosed has
// no row and is not among the fields.
std::vector<std::vector<std::string>> optionFields(const Options& opt) {
  std::vector<std::vector<std::string>> out;
  for (const auto& row : optionTable()) {
    if (row.text && (opt.*row.text))
      out.push_back({row.flag, (opt.*row.text)->given, platform::utf8Of((opt.*row.text)->path)});
    if (row.on && opt.*row.on) out.push_back({row.flag});
    if (row.seconds && opt.*row.seconds) {
      std::ostringstream text;
      // 17 significant digits bring any double back exactly: 0.1 is written as 0.10000000000000001
      // and reads back as the same value.
      text.precision(17);
      text << *(opt.*row.seconds);
      out.push_back({row.flag, text.str()});
    }
  }
  return out;
}

Options optionsOf(const std::vector<std::vector<std::string>>& fields) {
  Options opt;
  for (const auto& f : fields) {
    const OptionRow* row = f.empty() ? nullptr : findOption(f[0]);
    if (!row) SANDBOX_INTERNAL_ERROR("a brief with an option of no known kind");
    // The path is taken as it was sent, without fileNamed(), so it does not depend on the current
    // folder of the process that reads it. A list of another length than its kind sets nothing.
    if (row->text && f.size() == 3) opt.*row->text = NamedFile{f[1], platform::pathOfUtf8(f[2])};
    if (row->on && f.size() == 1) opt.*row->on = true;
    if (row->seconds && f.size() == 2) opt.*row->seconds = secondsOf(f[1]);
  }
  return opt;
}

// The type of the member pointer picks the overload and with it the column to search.
const OptionRow& optionRow(std::optional<NamedFile> Options::*text) { return rowWhere(&OptionRow::text, text); }
const OptionRow& optionRow(bool Options::*on) { return rowWhere(&OptionRow::on, on); }
const OptionRow& optionRow(std::optional<double> Options::*seconds) { return rowWhere(&OptionRow::seconds, seconds); }

NamedFile modulePath(const Options& opt) {
  if (opt.module) return *opt.module;
  // Built from the program's own folder, so the default does not change with the folder the
  // sandbox is started from.
  const fs::path beside = platform::selfPath().parent_path() / KELVORA_MODULE_FILE;
  return {beside.string(), beside};
}

}  // namespace sandbox
