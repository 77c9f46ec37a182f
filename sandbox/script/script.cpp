/*
 * Turns script text into a list of checked commands, with one static table both to recognise a
 * line and to say how its arguments are read. parseScript hands each line to readLine, which
 * splits it, finds its row, checks the argument count, reads the arguments in order and then
 * checks that load and unload take turns. A Reading carried from line to line plays the cars, the
 * clock and the loaded state forward, so lines must be read in script order. The first error
 * leaves as a ScriptError, and no partial script is returned.
 */
#include "script/script.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "base/exit_status.h"
#include "base/keys.h"
#include "base/lines.h"
#include "base/text.h"
#include "base/text_sink.h"

namespace sandbox {

// The rows live in a function-local static, so the span and pointers to its rows stay valid after
// the call. ownWords depends on that when it turns a row's address into an index.
std::span<const CommandRow> commandTable() {
  static const CommandRow table[] = {
      {.words = "car",
       .op = Op::Car,
       .args = {{&Command::car, ArgKind::NewCar}, {nullptr, ArgKind::NoBoost}},
       .usage = "car NAME [no-boost]",
       .meaning = "the game adds a car owned by NAME (boost starts at 0), optionally without a boost component",
       .missing = "car needs an owner name: car NAME [no-boost], or car null",
       .tooMany = "car takes a name and at most 'no-boost': car NAME [no-boost]"},
      {.words = "car null",
       .op = Op::NullCar,
       .usage = "car null",
       .meaning = "the add-car function runs with a null car",
       .bareWords = true},
      {.words = "null-slot", .op = Op::NullSlot, .usage = "null-slot", .meaning = "the car list gets a null element"},
      {.words = "remove",
       .op = Op::Remove,
       .args = {{&Command::car, ArgKind::LeavingCar}},
       .usage = "remove NAME",
       .meaning = "the car leaves the match; handles on it test null from then on"},
      {.words = "kickoff", .op = Op::Kickoff, .usage = "kickoff", .meaning = "the kickoff countdown begins"},
      {.words = "wait",
       .op = Op::Wait,
       .args = {{&Command::text, ArgKind::Seconds}},
       .usage = "wait SECONDS",
       .meaning = "the clock advances; due timers fire in due order (equal times in the order set)"},
      {.words = "no-game",
       .op = Op::NoGame,
       .usage = "no-game",
       .meaning = "the current game state becomes absent / present again"},
      {.words = "game", .op = Op::Game, .usage = "game", .meaning = nullptr},
      {.words = "set",
       .op = Op::Set,
       .args = {{&Command::variable, ArgKind::Name}, {&Command::text, ArgKind::Text}},
       .usage = "set NAME VALUE",
       .meaning = "a console variable is set from the host's console"},
      {.words = "ui click",
       .op = Op::UiClick,
       .args = {{&Command::label, ArgKind::Name}},
       .usage = "ui click LABEL",
       .meaning = "one click on the centre of the settings page's widget with that label (on a slider: it jumps to its "
                  "middle)",
       .unknownWord = "unknown ui action"},
      {.words = "ui drag",
       .op = Op::UiDrag,
       .args = {{&Command::label, ArgKind::Name}, {&Command::text, ArgKind::DragTo}},
       .usage = "ui drag LABEL VALUE",
       .meaning =
           "the slider or drag is dragged to VALUE in its own range and units, as a mouse can (it lands on whole "
           "pixels: on Kelvora's 0 to 100 slider a third of a unit apart)"},
      {.words = "ui type",
       .op = Op::UiType,
       .args = {{&Command::label, ArgKind::Name}, {&Command::text, ArgKind::Text}},
       .usage = "ui type LABEL VALUE",
       .meaning =
           "Ctrl+click into the slider, drag or field, Ctrl+A, type VALUE, Enter (as a person ends an entry: a "
           "field that submits on Enter fires): into a slider any number, or +5 (add), +-5 (subtract), *2, /2 on the "
           "current one; into a colour editor #rrggbb or #rrggbbaa, channel by channel"},
      {.words = "ui select",
       .op = Op::UiSelect,
       .args = {{&Command::label, ArgKind::Name}, {&Command::text, ArgKind::Text}},
       .usage = "ui select LABEL ITEM",
       .meaning = "the combo opens and ITEM is clicked in its list; in a list box, ITEM is clicked"},
      {.words = "ui hover",
       .op = Op::UiHover,
       .args = {{&Command::label, ArgKind::Name}},
       .usage = "ui hover LABEL",
       .meaning = "the mouse rests on the widget; prints sandbox: tooltip: TEXT"},
      {.words = "ui key",
       .op = Op::UiKey,
       .args = {{&Command::text, ArgKind::Key}},
       .usage = "ui key KEY",
       .meaning = "KEY is pressed and let go on the page's focused widget (the field a ui click left in its entry): "
                  "Enter, Escape, Tab, Up, Down, Left, Right, Home, End, PageUp, PageDown, Backspace, Delete, Space, "
                  "or A, C, V, X, Y, Z, after Ctrl+ or Shift+ when held (Ctrl+A)"},
      {.words = "ui list",
       .op = Op::UiList,
       .usage = "ui list",
       .meaning = "prints each widget the page shows, one a line in the order of its place, with its kind and a name "
                  "that reaches it: sandbox: widget: slider \"Delay (s)\""},
      {.words = "draw", .op = Op::Draw, .usage = "draw", .meaning = "one frame of the page without input"},
      {.words = "show", .op = Op::Show, .usage = "show", .meaning = "prints each car's boost (%.6f) and each variable"},
      {.words = "expect boost",
       .op = Op::ExpectBoost,
       .args = {{&Command::car, ArgKind::Car}, {&Command::text, ArgKind::Number}},
       .usage = "expect boost NAME VALUE",
       .meaning = "the car's boost equals VALUE as a float, to the bit",
       .unknownWord = "unknown expectation"},
      {.words = "expect cvar",
       .op = Op::ExpectCvar,
       .args = {{&Command::variable, ArgKind::Name}, {&Command::text, ArgKind::Value}},
       .usage = "expect cvar NAME VALUE",
       .meaning =
           "the variable's value, read as a float, equals VALUE; when VALUE is no number, its text equals VALUE"},
      {.words = "expect log",
       .op = Op::ExpectLog,
       .args = {{&Command::text, ArgKind::Text}},
       .usage = "expect log TEXT",
       .meaning = "a line logged since the previous expect log equals TEXT"},
      {.words = "unload",
       .op = Op::Unload,
       .usage = "unload",
       .meaning = "the host unloads the module (its hooks and pending timers go with it) / loads it again"},
      {.words = "load", .op = Op::Load, .usage = "load", .meaning = nullptr},
  };
  return table;
}

namespace {

// A whole word read as a finite number, or nothing.
bool readNumber(const std::string& word, double& out) {
  // Without this an empty word would pass below: strtod consumes nothing, and end equals begin
  // plus a size of 0.
  if (word.empty()) return false;
  const char* begin = word.c_str();
  char* end = nullptr;
  out = std::strtod(begin, &end);
  // The whole word must be consumed, so 5x fails, and isfinite turns away inf, nan and an overflow
  // such as 1e999. The output is written even on failure: after 5x it holds 5, so callers must go
  // by the result.
  return end == begin + word.size() && std::isfinite(out);
}

}  // namespace

// Dear ImGui's slider text entry lets only 0-9 . + - * / e E through, takes
// one leading + * or / as an operation on the shown value, then reads a
// number ("%f").
std::optional<std::string> sliderEntryRefuses(const std::string& text) {
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c)) && !std::strchr(".+-*/eE", c))
      return std::string("it lets only 0-9 . + - * / e E through");
  std::size_t at = 0;
  // A leading minus is not skipped, because it is the number's own sign: "+-5" leaves -5 to read,
  // while "*" alone leaves nothing and is refused.
  if (at < text.size() && std::strchr("+*/", text[at])) ++at;
  const std::string number = text.substr(at);
  char* end = nullptr;
  std::strtof(number.c_str(), &end);
  // A readable beginning is enough. "5-3" is taken because strtof stops after the 5, whereas for
  // "e5" end has not moved and the text is refused.
  if (number.empty() || end == number.c_str()) return std::string("no number in it");
  return std::nullopt;
}

namespace {

// Where the match stands at each line while a script is read.
struct Reading {
  // A multiset, since one owner may join more than once: after car A, car A and remove A, one A is
  // still there to be named.
  std::multiset<std::string> cars;  // owners in the match
  double clock;                     // the match time the waits add up to
  bool loaded;
};

// Each row's own words, split once.
const std::vector<std::string>& ownWords(const CommandRow& row) {
  // Built on the first call, in table order, so that an index into the table is also an index
  // here.
  static const std::vector<std::vector<std::string>> split = [] {
    std::vector<std::vector<std::string>> out;
    for (const auto& r : commandTable()) out.push_back(splitWords(r.words));
    return out;
  }();
  // The row must be an element of the table itself. A copy would have an unrelated address, and
  // the subtraction would give no valid index.
  return split[static_cast<std::size_t>(&row - commandTable().data())];
}

// The row whose words begin the line, the longest first; of two with the
// same words, the one whose arguments the line can fill.
const CommandRow* findRow(const std::vector<Word>& words) {
  const CommandRow* found = nullptr;
  std::size_t foundWords = 0;
  for (const auto& row : commandTable()) {
    const std::vector<std::string>& own = ownWords(row);
    // A row with more words than the line cannot match, and one with fewer than the best so far
    // cannot win. The first test also keeps the loop below within the line and the count of given
    // words from wrapping round.
    if (own.size() > words.size() || own.size() < foundWords) continue;
    bool match = true;
    // In a row with bareWords, a quoted word after the first does not match. So car "null" falls
    // through to the plain car row and adds a car whose owner is called null.
    for (std::size_t i = 0; i < own.size() && match; ++i)
      match = words[i].text == own[i] && !(row.bareWords && i > 0 && words[i].quoted);
    const std::size_t given = words.size() - own.size();
    // With car null no-boost, one word is left over and the car null row takes none, so the car
    // row reads it as an owner called null without a boost.
    if (match && own.size() > 1 && given > row.args.size()) match = false;  // then the shorter row reads it
    if (match && (own.size() > foundWords || !found)) {
      found = &row;
      foundWords = own.size();
    }
  }
  return found;
}

// "click, drag, type, select or hover": the second words of the rows whose first is `first`.
std::string subWords(const std::string& first) {
  std::vector<std::string> subs;
  for (const auto& row : commandTable()) {
    const auto& own = ownWords(row);
    if (own.size() == 2 && own[0] == first) subs.push_back(own[1]);
  }
  return listWithOr(subs);
}

// Needs at least one word. A row that has an unknownWord speaks for every command with the same
// first word, so expect speed is answered with boost, cvar or log as the choices. A line holding
// only the first word shows an empty second word.
[[noreturn]] void failUnknown(const std::vector<Word>& words, const TextSink& fail) {
  const std::string& first = words[0].text;
  const std::string second = words.size() > 1 ? words[1].text : "";
  for (const auto& row : commandTable())
    if (row.unknownWord && ownWords(row)[0] == first)
      fail(std::string(row.unknownWord) + " '" + second + "': " + subWords(first));
  fail("unknown command '" + first + "'");
  // The compiler cannot tell from a TextSink's type that it throws, yet a noreturn function must
  // not reach its end. This stops the program if a sink without a throw is ever passed in.
  SANDBOX_INTERNAL_ERROR("a failure that returned");
}

// Reads one argument into the field its row names, by its kind.
void readArg(const CommandArg& arg, const std::string& word, Command& cmd, Reading& r, const TextSink& fail) {
  // The pointer is null for an argument that is only a flag, whose word is then kept nowhere.
  // Storing before the checks does no harm, since a failed check throws and the command is
  // dropped.
  if (arg.into) cmd.*arg.into = word;
  const ArgKind kind = arg.kind;
  switch (kind) {
    case ArgKind::NewCar:
      r.cars.insert(word);
      break;
    case ArgKind::Car:
    case ArgKind::LeavingCar: {
      auto car = r.cars.find(word);
      if (car == r.cars.end()) fail("no car owned by '" + word + "' in the match here");
      // Erasing by iterator takes out one car. Erasing by name would drop all of that owner's
      // cars.
      if (kind == ArgKind::LeavingCar) r.cars.erase(car);
      break;
    }
    // The minus sign has to be let through for exponents such as 1e-3, so negative values need
    // their own test. That test comes after readNumber because readNumber is what fills in the
    // number.
    case ArgKind::Seconds:
      // Decimal only: strtod would also take hexadecimal ("0x10", "0x1p-3").
      if (word.find_first_not_of("0123456789.eE+-") != std::string::npos || !readNumber(word, cmd.number) ||
          cmd.number < 0)
        fail("bad number of seconds '" + word + "'");
      // The limit applies to the running total, not to one wait: from 0, two waits of 6e8 fail at
      // the second, with 1.2e9. A total of exactly 1e9 still passes.
      r.clock += cmd.number;
      if (r.clock > kMaxMatchSeconds)
        fail("the waits would take the clock past " + std::to_string(static_cast<long long>(kMaxMatchSeconds)) +
             " seconds in all, where the timers' eighth of a second is no longer exact");
      break;
    case ArgKind::DragTo:
    case ArgKind::Number:
      // Hexadecimal is accepted here, unlike for seconds: 0x10 reads as 16.
      if (!readNumber(word, cmd.number)) fail("bad number '" + word + "'");
      break;
    case ArgKind::Value:
      // The flag picks the comparison when the expectation is played: 1.5 is compared as a float,
      // on as text. As inf and nan are not finite, they count as text too. Test the flag before
      // using the number, which may hold a partial reading.
      cmd.asText = !readNumber(word, cmd.number);
      break;
    case ArgKind::NoBoost:
      // readLine has already turned away any other word in this place, so a mismatch here means
      // that the two checks have drifted apart.
      if (word != "no-boost") SANDBOX_INTERNAL_ERROR("a no-boost argument read as '" + word + "'");
      cmd.withBoost = false;
      break;
    case ArgKind::Key:
      // Only the validity is checked. The key read is thrown away, and the match runner reads it
      // again from the stored text, so both must use readKey.
      if (!readKey(word)) fail(unknownKey(word));
      break;
    case ArgKind::Name:
    // The text alone cannot tell whether a variable or a widget exists, so nothing is checked
    // here; the match runner reports an unknown one.
    case ArgKind::Text:
      break;
  }
}

// Loading and unloading must take turns.
void checkTurn(Op op, Reading& r, const TextSink& fail) {
  // A file starts with the module loaded by default, so a load as its first command fails, while
  // unload followed by load passes. Other commands leave the state alone.
  if (op == Op::Unload) {
    if (!r.loaded) fail(std::string(wordsOf(Op::Unload)) + " with no module loaded");
    r.loaded = false;
  } else if (op == Op::Load) {
    if (r.loaded)
      fail(std::string(wordsOf(Op::Load)) + " with the module loaded already; " + wordsOf(Op::Unload) + " it first");
    r.loaded = true;
  }
}

void readLine(std::string_view line, int lineNo, const std::string& file, Reading& r, Script& script) {
  // The checks report through this sink, so the file and line are added in one place. Because it
  // throws, code after a call to fail can count on the check having held, as with the row pointer
  // below.
  const TextSink fail = [&](const std::string& what) { throw ScriptError(located(file, lineNo) + what); };
  // This looks at the raw line, so a NUL after a '#' is refused as well.
  if (line.find('\0') != std::string_view::npos) fail("a NUL byte in the line: a script is text");
  std::vector<Word> words;
  try {
    words = splitQuotedWords(line);
  } catch (const std::invalid_argument& e) {
    // The splitter's message carries no position; passing it through fail adds one and makes it a
    // ScriptError like the others.
    fail(e.what());
  }
  // A blank line or one with only a comment adds no command, and it must stop here because
  // failUnknown reads the first word.
  if (words.empty()) return;
  const CommandRow* row = findRow(words);
  if (!row) failUnknown(words, fail);
  // findRow returns only rows whose words fit in the line, so this subtraction cannot wrap below
  // zero.
  const std::size_t first = ownWords(*row).size(), given = words.size() - first;
  // Only a no-boost argument may be left out, and only in last place. For car A the row has two
  // arguments, one needed and one given, which passes.
  const bool optionalLast = !row->args.empty() && row->args.back().kind == ArgKind::NoBoost;
  const std::size_t needed = row->args.size() - (optionalLast ? 1 : 0);
  // A wrong word in the optional place is reported as one too many: car A fast gives two
  // arguments, which the count alone would allow.
  const bool badLast = optionalLast && given == row->args.size() && words.back().text != "no-boost";
  if (given < needed) fail(row->missing ? row->missing : "missing argument: " + std::string(row->usage));
  if (given > row->args.size() || badLast)
    fail(row->tooMany ? row->tooMany : "too many arguments: " + std::string(row->usage));

  // The member defaults matter here: withBoost starts true, and only a no-boost argument clears
  // it.
  Command cmd{};
  cmd.op = row->op;
  cmd.line = lineNo;
  // given may be smaller than the row's argument count, so the loop runs over the words present
  // and not over the row.
  for (std::size_t i = 0; i < given; ++i) readArg(row->args[i], words[first + i].text, cmd, r, fail);
  checkTurn(cmd.op, r, fail);
  script.commands.push_back(std::move(cmd));
}

}  // namespace

Script parseScript(std::string_view text, const std::string& file, const ScriptStart& start) {
  Script script{file, {}};
  // The values follow the order of Reading's members. The starting clock counts towards the limit:
  // from 9e8, the waits may add 1e8 more. The owners are copied, so reading a script leaves the
  // caller's start unchanged.
  Reading reading{{start.cars.begin(), start.cars.end()}, start.clock, start.loaded};
  // A UTF-8 byte-order mark, as some editors write one, is no command.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  // Blank and comment lines are counted too, so the number in a message or a command is the one an
  // editor shows.
  forEachLine(text, [&](int lineNo, std::string_view line) { readLine(line, lineNo, file, reading, script); });
  return script;
}

}  // namespace sandbox
