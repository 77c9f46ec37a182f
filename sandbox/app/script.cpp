/*
 * Parses a match script into a list of commands and refuses the whole script at the first mistake.
 * parseScript() gets the lines from forEachLine(), cuts each into words with splitWords(), finds
 * the command's shape in a table and converts its arguments. As it goes it follows the cars, the
 * clock and whether the module is loaded, starting from the given ScriptStart, so a command is
 * judged by the state the lines before it would leave. Mistakes leave as a ScriptError that names
 * file and line.
 */
#include "script.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>

namespace sandbox {

// Documentation only: parseScript() does not read these rows. A new command needs a row here and
// one in shapes(), or a branch of its own as car has.
std::span<const CommandDoc> commandDocs() {
  static const CommandDoc docs[] = {
      {"car NAME [no-boost]",
       "the game adds a car owned by NAME (boost starts at 0), optionally without a boost component"},
      {"car null", "the add-car function runs with a null car"},
      {"null-slot", "the car list gets a null element"},
      {"remove NAME", "the car leaves the match; handles on it test null from then on"},
      {"kickoff", "the kickoff countdown begins"},
      {"wait SECONDS", "the clock advances; due timers fire in due order (equal times in the order set)"},
      {"no-game / game", "the current game state becomes absent / present again"},
      {"set NAME VALUE", "a console variable is set from the host's console"},
      {"ui click LABEL",
       "one click on the centre of the settings page's widget with that label (on a slider: it jumps to its middle)"},
      {"ui drag LABEL VALUE",
       "the slider is dragged to VALUE, 0 to 100 as a mouse can (it lands on whole pixels, a third of a unit apart)"},
      {"ui type LABEL VALUE",
       "Ctrl+click into the slider, type VALUE, Enter: any value, or +5 (add), +-5 (subtract), *2, /2 on the current "
       "one"},
      {"ui hover LABEL", "the mouse rests on the widget; prints sandbox: tooltip: TEXT"},
      {"draw", "one frame of the page without input"},
      {"show", "prints each car's boost (%.6f) and each variable"},
      {"expect boost NAME VALUE", "the car's boost equals VALUE as a float, to the bit"},
      {"expect cvar NAME VALUE", "the variable's value, read as a float, equals VALUE"},
      {"expect log TEXT", "a line logged since the previous expect log equals TEXT"},
      {"unload / load", "the host unloads the module (its hooks and pending timers go with it) / loads it again"},
  };
  return docs;
}

// Lines count from 1, and a final newline opens no further line: "a\n" gives one line, "a\n\nb"
// three. The views point into `text`, so a callback that keeps one must copy it.
void forEachLine(std::string_view text, const std::function<void(int, std::string_view)>& line) {
  std::size_t pos = 0;
  for (int n = 1; pos < text.size(); ++n) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    line(n, text.substr(pos, end - pos));
    pos = end + 1;
  }
}

// Turns `car "Ann B" # x` into "car" and "Ann B". A '#' also ends a bare word, '\r' counts as a
// blank so CRLF files work, and "" gives an empty word. Whether a word was quoted is not kept.
// Errors carry no line number; parseScript() adds it.
std::vector<std::string> splitWords(std::string_view line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
    } else if (c == '#') {
      break;
    } else if (c == '"') {
      std::string word;
      ++i;
      bool closed = false;
      while (i < line.size()) {
        char d = line[i++];
        if (d == '"') {
          closed = true;
          break;
        }
        if (d == '\\') {
          // A backslash at the very end leaves `closed` false, so the line is reported as
          // unterminated.
          if (i >= line.size()) break;
          d = line[i++];
          if (d != '"' && d != '\\')
            throw std::invalid_argument(std::string("unknown escape \\") + d + " in quoted text");
        }
        word += d;
      }
      if (!closed) throw std::invalid_argument("unterminated quoted text");
      // Refuses "a"b and also "a"#, since only a blank or the end of the line may follow the
      // closing quote.
      if (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
        throw std::invalid_argument("a closing quote must end the word");
      words.push_back(std::move(word));
    } else {
      std::size_t end = i;
      while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '\r' && line[end] != '#') {
        if (line[end] == '"') throw std::invalid_argument("a quote may only begin a word");
        ++end;
      }
      words.emplace_back(line.substr(i, end - i));
      i = end;
    }
  }
  return words;
}

namespace {

// A whole word read as a finite number, or nothing.
bool readNumber(const std::string& word, double& out) {
  // Without this an empty word would pass as 0, because strtod() stops where it began, which is
  // also the word's end.
  if (word.empty()) return false;
  const char* begin = word.c_str();
  char* end = nullptr;
  out = std::strtod(begin, &end);
  // The first test refuses "5x", the second "inf", "nan" and "1e999". `out` is written even when
  // the answer is false.
  return end == begin + word.size() && std::isfinite(out);
}

// Why Dear ImGui's slider text entry would change nothing on this text, as
// it reads it: it lets only 0-9 . + - * / e E through, takes one leading
// + * or / as an operation on the shown value, then reads a number ("%f").
std::optional<std::string> entryRefuses(const std::string& text) {
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c)) && !std::strchr(".+-*/eE", c))
      return std::string("it lets only 0-9 . + - * / e E through");
  std::size_t at = 0;
  // At most one operator is skipped: "+-5" leaves "-5", which is a number, while "*" leaves
  // nothing and "+*5" leaves "*5", both refused below.
  if (at < text.size() && std::strchr("+*/", text[at])) ++at;
  const std::string number = text.substr(at);
  char* end = nullptr;
  // Only the start has to be a number, so "5+3" is accepted with 5 as the number read.
  std::strtof(number.c_str(), &end);
  if (number.empty() || end == number.c_str()) return std::string("no number in it");
  return std::nullopt;
}

// `args` is an exact count, not a minimum, and `usage` is quoted when the count is wrong.
struct Shape {
  Op op;
  int args;  // after the command word (and the ui/expect sub-word)
  const char* usage;
};

// Two-word commands are keyed with one blank between the words, the way parseScript() joins them.
// car is absent because its last word is optional, which a fixed count cannot express.
const std::map<std::string, Shape, std::less<>>& shapes() {
  static const std::map<std::string, Shape, std::less<>> table = {
      {"null-slot", {Op::NullSlot, 0, "null-slot"}},
      {"remove", {Op::Remove, 1, "remove NAME"}},
      {"kickoff", {Op::Kickoff, 0, "kickoff"}},
      {"wait", {Op::Wait, 1, "wait SECONDS"}},
      {"no-game", {Op::NoGame, 0, "no-game"}},
      {"game", {Op::Game, 0, "game"}},
      {"set", {Op::Set, 2, "set NAME VALUE"}},
      {"ui click", {Op::UiClick, 1, "ui click LABEL"}},
      {"ui drag", {Op::UiDrag, 2, "ui drag LABEL VALUE"}},
      {"ui type", {Op::UiType, 2, "ui type LABEL VALUE"}},
      {"ui hover", {Op::UiHover, 1, "ui hover LABEL"}},
      {"draw", {Op::Draw, 0, "draw"}},
      {"show", {Op::Show, 0, "show"}},
      {"expect boost", {Op::ExpectBoost, 2, "expect boost NAME VALUE"}},
      {"expect cvar", {Op::ExpectCvar, 2, "expect cvar NAME VALUE"}},
      {"expect log", {Op::ExpectLog, 1, "expect log TEXT"}},
      {"unload", {Op::Unload, 0, "unload"}},
      {"load", {Op::Load, 0, "load"}},
  };
  return table;
}

}  // namespace

Script parseScript(std::string_view text, const std::string& file, const ScriptStart& start) {
  Script script{file, {}};
  // A multiset because one owner may have several cars: after "car A" twice, "remove A" is valid
  // twice and fails the third time.
  std::multiset<std::string> cars(start.cars.begin(), start.cars.end());  // owners in the match at each point
  double clock = start.clock;                                             // the match time the waits add up to
  bool loaded = start.loaded;
  // A UTF-8 byte-order mark, as some editors write one, is no command.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  forEachLine(text, [&](int lineNo, std::string_view line) {
    // It always throws, and the code below depends on that: after a failed lookup, for example,
    // `it` must not be reached.
    auto fail = [&](const std::string& what) { throw ScriptError(file + ":" + std::to_string(lineNo) + ": " + what); };
    if (line.find('\0') != std::string_view::npos) fail("a NUL byte in the line: a script is text");

    std::vector<std::string> words;
    try {
      words = splitWords(line);
    } catch (const std::invalid_argument& e) {
      fail(e.what());
    }
    if (words.empty()) return;

    Command cmd{};
    cmd.line = lineNo;
    if (words[0] == "car") {
      if (words.size() < 2) fail("car needs an owner name: car NAME [no-boost], or car null");
      if (words.size() > 3 || (words.size() == 3 && words[2] != "no-boost"))
        fail("car takes a name and at most 'no-boost': car NAME [no-boost]");
      // splitWords() has dropped the quotes, so the line itself is searched for one: car null is
      // the null car, while car "null" adds a car whose owner is called null.
      if (words[1] == "null" && words.size() == 2 && line.find('"') == std::string_view::npos) {
        cmd.op = Op::NullCar;
      } else {
        cmd.op = Op::Car;
        cmd.name = words[1];
        cmd.withBoost = words.size() == 2;
        cars.insert(cmd.name);
      }
      script.commands.push_back(std::move(cmd));
      return;
    }

    std::string key = words[0];
    std::size_t first = 1;
    // "ui drag Boost 50" becomes the key "ui drag" with its arguments from word 2 on. A lone "ui"
    // keeps its one-word key, is not found, and gets the message that lists the actions.
    if ((key == "ui" || key == "expect") && words.size() > 1) {
      key += " " + words[1];
      first = 2;
    }
    auto it = shapes().find(key);
    if (it == shapes().end()) {
      if (words[0] == "ui")
        fail("unknown ui action '" + (words.size() > 1 ? words[1] : "") + "': click, drag, type or hover");
      if (words[0] == "expect")
        fail("unknown expectation '" + (words.size() > 1 ? words[1] : "") + "': boost, cvar or log");
      fail("unknown command '" + words[0] + "'");
    }
    const Shape& shape = it->second;
    const std::size_t given = words.size() - first;
    if (given < static_cast<std::size_t>(shape.args)) fail("missing argument: " + std::string(shape.usage));
    if (given > static_cast<std::size_t>(shape.args)) fail("too many arguments: " + std::string(shape.usage));

    cmd.op = shape.op;
    if (shape.args >= 1) cmd.name = words[first];
    if (shape.args >= 2) cmd.value = words[first + 1];
    switch (cmd.op) {
      case Op::Wait:
        // The general code above put the only argument into `name`; for a wait it is a value.
        cmd.value = cmd.name;
        cmd.name.clear();
        if (!readNumber(cmd.value, cmd.number) || cmd.number < 0) fail("bad number of seconds '" + cmd.value + "'");
        clock += cmd.number;
        // The sum is tested, not the single wait, and it includes the clock the script starts
        // from. Reaching the limit exactly is allowed.
        if (clock > kMaxMatchSeconds)
          fail("the waits would take the clock past " + std::to_string(static_cast<long long>(kMaxMatchSeconds)) +
               " seconds in all, where the timers' eighth of a second is no longer exact");
        break;
      case Op::UiDrag:
        if (!readNumber(cmd.value, cmd.number)) fail("bad number '" + cmd.value + "'");
        if (cmd.number < 0 || cmd.number > 100)
          fail("ui drag goes from 0 to 100, as a mouse on the slider can; use ui type for " + cmd.value);
        break;
      case Op::UiType:
        // The value stays text, since "+5" here means an operation on the shown value and not the
        // number 5.
        if (auto why = entryRefuses(cmd.value))
          fail("the slider's text entry would not take '" + cmd.value + "': " + *why);
        break;
      case Op::ExpectBoost:
      case Op::ExpectCvar:
        if (!readNumber(cmd.value, cmd.number)) fail("bad number '" + cmd.value + "'");
        break;
      case Op::Unload:
        // Loads and unloads must alternate, beginning from the state in ScriptStart.
        if (!loaded) fail("unload with no module loaded");
        loaded = false;
        break;
      case Op::Load:
        if (loaded) fail("load with the module loaded already; unload it first");
        loaded = true;
        break;
      default:
        break;
    }
    if (cmd.op == Op::Remove || cmd.op == Op::ExpectBoost) {
      auto car = cars.find(cmd.name);
      if (car == cars.end()) fail("no car owned by '" + cmd.name + "' in the match here");
      // Erasing by iterator takes out one car; erasing by name would drop every car of that owner.
      if (cmd.op == Op::Remove) cars.erase(car);
    }
    script.commands.push_back(std::move(cmd));
  });
  return script;
}

}  // namespace sandbox
