// quarlen-sandbox's command line: one table of options, which the parser,
// --help, the check of files named twice and docs/sandbox.md (held to it by
// a test) all read.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/named_file.h"
#include "base/text_sink.h"

namespace sandbox {

struct Options {
  // Each as given and, for a row that names a file, absolute (fileNamed()).
  std::optional<NamedFile> module, script, config, trace, screenshot, guiInput;
  bool gui = false, watch = false;
  std::optional<double> hangAfter;  // seconds, as given; hangBound() says the bound
  bool stdinClosed = false;         // the sandbox was started with no standard input
};

// How long a call into the module may take before the worker is ended
// there: a hang, on any machine, not a slow call on a busy one.
inline constexpr double kDefaultHangAfter = 10;
inline double hangBound(const Options& opt) { return opt.hangAfter.value_or(kDefaultHangAfter); }

// A row of the options table; its texts live as long as the program.
struct OptionRow {
  const char* flag;                                   // "--module"
  const char* value = nullptr;                        // what it takes ("FILE"), or null for a flag
  std::optional<NamedFile> Options::*text = nullptr;  // where the value goes
  bool Options::*on = nullptr;                        // where a flag goes
  std::optional<double> Options::*seconds = nullptr;  // where a number of seconds goes
  const char* needs = nullptr;                        // the option it needs, or null
  bool namesFile = false;  // its value is made absolute at once, and no other option may name the same file
  const char* help;
  const char* alias = nullptr;  // a short spelling ("-h"), or null
  void (*prints)() = nullptr;   // for neither text nor flag: what it prints before the run ends
};
std::span<const OptionRow> optionTable();
// The row whose value or flag goes there: what a message names it by
// (optionRow(&Options::watch).flag).
const OptionRow& optionRow(std::optional<NamedFile> Options::*text);
const OptionRow& optionRow(bool Options::*on);
const OptionRow& optionRow(std::optional<double> Options::*seconds);

// Fills `opt`; returns the exit status when the command line says to stop
// now (--help, --version, or a mistake, said through `say`). The value of
// each row that names a file is fixed absolute as it is read (but "-",
// standard input): before the brief is written and any module runs.
std::optional<int> parseArgs(int argc, char** argv, Options& opt, const TextSink& say);

// The one place where a path the user gave is made absolute: a module that
// changes directory moves no file of the run. The path is the given one when
// the system cannot say where the current folder is.
NamedFile fileNamed(const std::string& given);

// The options as the worker's brief carries them: each given option as its
// flag, then, when it takes one, its value as given and its path (UTF-8);
// and back. optionsOf() throws InternalError on a flag the table lacks.
std::vector<std::vector<std::string>> optionFields(const Options& opt);
Options optionsOf(const std::vector<std::vector<std::string>>& fields);

// The module --module names, or the Kelvora module beside the sandbox.
NamedFile modulePath(const Options& opt);

}  // namespace sandbox
