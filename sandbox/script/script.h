// The sandbox's match scripts: one command a line, checked whole before any
// of it runs.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/line_table.h"

namespace sandbox {

// What a command does; the table in script.cpp gives each its words.
enum class Op {
  Car,
  NullCar,
  NullSlot,
  Remove,
  Kickoff,
  Wait,
  NoGame,
  Game,
  Set,
  UiClick,
  UiDrag,
  UiType,
  UiSelect,
  UiHover,
  UiKey,
  UiList,
  Draw,
  Show,
  ExpectBoost,
  ExpectCvar,
  ExpectLog,
  Unload,
  Load,
};

// One line of a script, each word where its row of the table puts it.
struct Command {
  Op op;
  int line;
  std::string car;       // the owner of a car: one that joins, is in the match, or leaves
  std::string variable;  // a console variable's name
  std::string label;     // a settings-page widget's name, as the finder takes it
  std::string text;      // a value, an item or a log line, as written
  double number = 0;     // the text read as a number, where the command takes one
  bool asText = false;   // a Value that is no number
  bool withBoost = true;
};

// A script that cannot run: the message reads "FILE:LINE: what is wrong".
class ScriptError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Script {
  std::string file;  // as named in messages
  std::vector<Command> commands;
};

// [SECTION] The language: one table, from which the parser, --help and
// docs/sandbox.md (a test holds the docs to it) all read.

// How one word after a command's own words is read.
enum class ArgKind {
  NewCar,      // the owner of a car that joins the match
  Car,         // the owner of a car in the match at that point
  LeavingCar,  // the same, and the car leaves
  Name,        // a variable's name, a widget's label
  Text,        // any text: a value as the console takes it, a log line
  Seconds,     // a finite number, 0 or more; the waits add up to at most kMaxMatchSeconds
  DragTo,      // a finite number: where a slider or a drag goes
  Number,      // a finite number
  Value,       // a finite number, or else a text taken as it stands
  NoBoost,     // the word no-boost, which may be left out
  Key,         // a key as base/keys.h names it, after its modifiers
};

// An argument of a command, as its row names it: the field of the command
// its word goes to, as written (none: the word is only a flag), and how it
// is read.
struct CommandArg {
  std::string Command::*into;
  ArgKind kind;
};

// A row of the command table (base/line_table.h). A command's own `missing`
// and `tooMany` replace "missing argument: USAGE" and "too many arguments:
// USAGE".
using CommandRow = LineRow<Op, CommandArg>;
std::span<const CommandRow> commandTable();
// The words of the command that does `op`, as messages name it ("ui drag").
inline const char* wordsOf(Op op) { return rowOf(commandTable(), op).words; }

// The most match time a script's waits may add up to: far below the point
// where the clock, a double, could no longer tell an eighth of a second.
inline constexpr double kMaxMatchSeconds = 1e9;

// Where the match stands when the script starts: the cars in it (owners),
// whether the module is loaded, the clock. A file starts from an empty match
// with the module loaded; a line typed into the live window's console from
// the match as it is then.
struct ScriptStart {
  std::vector<std::string> cars;
  bool loaded = true;
  double clock = 0;
};

// Parses and checks a whole script: every command known, every argument
// there and well-formed, every car named before it is used, no NUL byte, the
// waits within kMaxMatchSeconds. A UTF-8 byte-order mark at the start is
// skipped.
Script parseScript(std::string_view text, const std::string& file, const ScriptStart& start = {});

// Why Dear ImGui's slider text entry would change nothing on this text, or
// nothing when it takes it.
std::optional<std::string> sliderEntryRefuses(const std::string& text);

// The built-in matches (default_match.qsc, neutral_match.qsc): Kelvora's
// default match, which shows every behaviour of Kelvora, and the neutral
// match played instead for any other module.
extern const std::string_view kDefaultMatch, kNeutralMatch;
inline constexpr const char* kDefaultMatchName = "default match";
inline constexpr const char* kNeutralMatchName = "neutral match";

}  // namespace sandbox
