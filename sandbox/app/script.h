// The sandbox's match scripts: one command a line, checked whole before any
// of it runs.
#pragma once

#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sandbox {

enum class Op {
  Car,          // car NAME [no-boost]
  NullCar,      // car null
  NullSlot,     // null-slot
  Remove,       // remove NAME
  Kickoff,      // kickoff
  Wait,         // wait SECONDS
  NoGame,       // no-game
  Game,         // game
  Set,          // set NAME VALUE
  UiClick,      // ui click LABEL
  UiDrag,       // ui drag LABEL VALUE
  UiType,       // ui type LABEL VALUE
  UiHover,      // ui hover LABEL
  Draw,         // draw
  Show,         // show
  ExpectBoost,  // expect boost NAME VALUE
  ExpectCvar,   // expect cvar NAME VALUE
  ExpectLog,    // expect log TEXT
  Unload,       // unload
  Load,         // load
};

struct Command {
  Op op;
  int line;
  std::string name;   // car owner, variable, widget label or log text
  std::string value;  // as written
  double number = 0;  // the value read as a number, where the command takes one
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

// One entry of the script language's reference, as --help prints it and the
// table in docs/sandbox.md shows it (a test holds the two to each other).
struct CommandDoc {
  const char* usage;
  const char* meaning;
};
std::span<const CommandDoc> commandDocs();

// The most match time a script's waits may add up to: far below the point
// where the clock, a double, could no longer tell an eighth of a second.
inline constexpr double kMaxMatchSeconds = 1e9;

// Calls `line` with each line of `text` and its number from 1; a break at
// the very end starts no further line.
void forEachLine(std::string_view text, const std::function<void(int, std::string_view)>& line);

// Splits one line into words: blanks separate, a double-quoted text is one
// word (with \" and \\ escapes), '#' outside quotes ends the line. Throws
// std::invalid_argument with a message (no position) on a bad quote.
std::vector<std::string> splitWords(std::string_view line);

// Parses and checks a whole script: every command known, every argument
// there and well-formed, every car named before it is used, no NUL byte, the
// waits within kMaxMatchSeconds. A UTF-8 byte-order mark at the start is
// skipped.
// Where the match stands when the script starts: the cars in it (owners),
// whether the module is loaded, the clock. A file starts from an empty match
// with the module loaded; a line typed into the live window's console from
// the match as it is then.
struct ScriptStart {
  std::vector<std::string> cars;
  bool loaded = true;
  double clock = 0;
};
Script parseScript(std::string_view text, const std::string& file, const ScriptStart& start = {});

}  // namespace sandbox
