/*
 * Reads a text of window actions into a checked list, then plays that list one frame at a time.
 * parseGuiInput finds each line's row in actionTable and lets readArgument check the argument, so
 * a bad line throws before anything is played. InputPlayer walks the list: step() is called after
 * a drawn frame, fills frame_ with the mouse, text, focus and key for the next one, and returns
 * what it needs of the window. Playing relies on the checks made in reading.
 */
#include "live/gui_input.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <map>
#include <stdexcept>

#include "base/lines.h"
#include "base/text.h"
#include "base/text_sink.h"
#include "script/script.h"

namespace sandbox {

namespace {

constexpr double kAwaitLimit = 20.0;  // seconds an await or await-log may wait
constexpr long kMaxFrames = 100000;

// The keys `key` names: its usage, its check and its effect read this.
struct KeyName {
  const char* name;
  LineKey key;
};
constexpr KeyName kKeys[] = {{.name = "up", .key = LineKey::Up},
                             {.name = "down", .key = LineKey::Down},
                             {.name = "enter", .key = LineKey::Enter}};

const KeyName* findKey(const std::string& name) {
  for (const auto& k : kKeys)
    if (name == k.name) return &k;
  return nullptr;
}

std::vector<std::string> keyNames() {
  std::vector<std::string> names;
  for (const auto& k : kKeys) names.emplace_back(k.name);
  return names;
}

// "key up|down|enter", for the row whose word is `verb`.
const std::string& keyUsage(const char* verb) {
  // Built once and kept, since the action table stores only its c_str(); the verb of the first
  // call stays in the text. With "key" it gives "key up|down|enter".
  static const std::string usage = [verb] {
    std::string out;
    for (const auto& name : keyNames()) out += (out.empty() ? "" : "|") + name;
    return std::string(verb) + " " + out;
  }();
  return usage;
}

// "... (at most 20 s; ...)", from the bound itself.
// The bound in an await's reference is the one it keeps.
const std::string& awaitMeaning(const char* until) {
  // A std::map keeps references to its values valid as others are added, so the c_str() pointers
  // the table takes for await and await-log both stay good.
  static std::map<std::string, std::string> meanings;
  auto& meaning = meanings[until];
  if (meaning.empty())
    meaning = std::string(until) + " (at most " + std::to_string(static_cast<int>(kAwaitLimit)) +
              " s; else the run fails as an expect does)";
  return meaning;
}

}  // namespace

std::span<const ActionRow> actionTable() {
  static const ActionRow table[] = {
      {.words = "click",
       .op = ActionKind::Click,
       .args = {ActionArg::PanelLabel},
       .usage = "click LABEL",
       .meaning = "a button or checkbox of the match panel"},
      {.words = "type",
       .op = ActionKind::Type,
       .args = {ActionArg::Text},
       .usage = "type TEXT",
       .meaning = "TEXT into the command line, then Enter"},
      {.words = "key",
       .op = ActionKind::Key,
       .args = {ActionArg::Key},
       .usage = keyUsage("key").c_str(),
       .meaning = "a key in the command line (up and down walk the history)"},
      {.words = "frames",
       .op = ActionKind::Frames,
       .args = {ActionArg::Frames},
       .usage = "frames N",
       .meaning = "N frames without input"},
      {.words = "await",
       .op = ActionKind::Await,
       .args = {ActionArg::File},
       .usage = "await FILE",
       .meaning = awaitMeaning("until FILE exists").c_str()},
      {.words = "await-log",
       .op = ActionKind::AwaitLog,
       .args = {ActionArg::Text},
       .usage = "await-log TEXT",
       .meaning = awaitMeaning("until the console holds that line").c_str()},
      {.words = "screenshot",
       .op = ActionKind::Screenshot,
       .args = {ActionArg::File},
       .usage = "screenshot FILE",
       .meaning = "what the window shows now, as a PNG"},
      {.words = "close", .op = ActionKind::Close, .usage = "close", .meaning = "close the window"},
  };
  return table;
}

// [SECTION] Reading

namespace {

const ActionRow* findAction(const std::string& verb) {
  for (const auto& row : actionTable())
    if (verb == row.words) return &row;
  return nullptr;
}

std::string verbList() {
  std::vector<std::string> verbs;
  for (const auto& row : actionTable()) verbs.emplace_back(row.words);
  return listWithOr(verbs);
}

std::string panelLabelList() { return quotedList({std::begin(panel::kAll), std::end(panel::kAll)}); }

// The argument's own rule, by its kind.
void readArgument(ActionArg kind, const ActionRow& row, Action& a, const TextSink& fail) {
  switch (kind) {
    case ActionArg::PanelLabel:
      if (std::find(std::begin(panel::kAll), std::end(panel::kAll), a.arg) == std::end(panel::kAll))
        fail("the live window has no button or checkbox '" + a.arg +
             "'; its buttons and checkboxes: " + panelLabelList());
      break;
    case ActionArg::Key:
      if (!findKey(a.arg)) fail(std::string(row.words) + " is " + listWithOr(keyNames()));
      break;
    case ActionArg::Frames: {
      char* rest = nullptr;
      const long count = std::strtol(a.arg.c_str(), &rest, 10);
      // Leftover characters refuse "12x", and a number too big for a long comes back from strtol
      // as the largest one, which is over kMaxFrames. What passes lies in 0 to 100000 and fits the
      // int below.
      if (*rest || count < 0 || count > kMaxFrames)
        fail("bad number of " + std::string(row.words) + " '" + a.arg + "'");
      a.count = static_cast<int>(count);
      break;
    }
    case ActionArg::File:
      a.file = NamedFile{a.arg, a.arg};
      break;
    case ActionArg::Text:
      break;
  }
}

}  // namespace

GuiInput parseGuiInput(const std::string& text, const std::string& file) {
  GuiInput input{file, {}};
  forEachLine(text, [&](int n, std::string_view line) {
    // Throws, so the code below may use row and w[1] without returning after a failure.
    const auto fail = [&](const std::string& what) { throw ScriptError(located(file, n) + what); };
    std::vector<std::string> w;
    try {
      w = splitWords(line);
    } catch (const std::invalid_argument& e) {
      fail(e.what());
    }
    if (w.empty()) return;
    const ActionRow* row = findAction(w[0]);
    if (!row) fail("unknown live-window action '" + w[0] + "': " + verbList());
    // One word for the verb plus one for each argument: "frames 10" has two, "close" has one. This
    // has to come before w[1] is read.
    if (w.size() != 1 + row->args.size())
      fail(w[0] + (row->args.empty() ? " takes no argument" : " takes one argument"));
    Action a{row->op, row->args.empty() ? "" : w[1], 0, n};
    for (const ActionArg kind : row->args) readArgument(kind, *row, a, fail);
    input.actions.push_back(std::move(a));
  });
  return input;
}

// [SECTION] Playing

InputPlayer::InputPlayer(const GuiInput& input, float mouseX, float mouseY) : input_(input) {
  frame_.input.mouseX = mouseX;
  frame_.input.mouseY = mouseY;
}

bool InputPlayer::awaiting() const {
  if (done()) return false;
  const ActionKind kind = input_.actions[next_].kind;
  return kind == ActionKind::Await || kind == ActionKind::AwaitLog;
}

// Each action takes a few frames, as a person's hand would: a click moves
// the mouse, presses, releases; the command line takes focus one frame after
// it is asked to, and input the frame after that.
PlayerNeeds InputPlayer::step(const Scene& at) {
  PlayerNeeds needs;
  // Text, focus and key last one frame, so they are cleared before the step sets its own; the
  // mouse position and button carry over from step to step.
  frame_.input.text.clear();
  frame_.focusLine = false;
  frame_.key = LineKey::None;
  if (done()) return needs;
  const Action& a = input_.actions[next_];
  // Negative until the first action starts; later actions get their start when the one before
  // finishes.
  if (actionStart_ < 0) actionStart_ = at.now;
  const int s = stepInAction_++;
  bool finished = false;
  switch (a.kind) {
    case ActionKind::Click: {
      // Looked up afresh on each step, so the click follows a widget that moves between frames. A
      // rectangle (10, 20, 50, 40) puts the mouse at (30, 30).
      auto rect = at.rectOf(a.arg);
      if (!rect) {
        needs.failure = located(input_.file, a.line) + "the live window has no button or checkbox '" + a.arg + "'";
        return needs;
      }
      frame_.input.mouseX = ((*rect)[0] + (*rect)[2]) * 0.5f;
      frame_.input.mouseY = ((*rect)[1] + (*rect)[3]) * 0.5f;
      // Down on step 1 alone: step 0 lets the mouse arrive first, and step 2 releases the button.
      frame_.input.mouseDown = s == 1;
      finished = s == 2;
      break;
    }
    case ActionKind::Type:
      // Focus on step 0, nothing on 1, the text on 2, Enter on 3. Step 4 gives a frame with no
      // key, so Enter is up again before the next action.
      frame_.focusLine = s == 0;
      if (s == 2) frame_.input.text = a.arg;
      if (s == 3) frame_.key = LineKey::Enter;
      finished = s == 4;
      break;
    case ActionKind::Key:
      frame_.focusLine = s == 0;
      if (s == 2) frame_.key = findKey(a.arg)->key;  // checked when read
      finished = s == 3;
      break;
    case ActionKind::Frames:
      // With a count of 2, s runs 0, 1, 2 and the third step finishes; a count of 0 finishes on
      // its first step.
      finished = s >= a.count;
      break;
    case ActionKind::Await:
      // Tested before the time limit, so a file found on a late step still counts. Reading has set
      // a.file for this kind of action.
      finished = std::filesystem::exists(a.file->path);
      needs.expectation = true;
      // A failed await stays the current action, as next_ does not move, so the caller has to stop
      // playing on a failure.
      if (!finished && at.now - actionStart_ > kAwaitLimit)
        needs.failure = located(input_.file, a.line) + "no file '" + a.arg + "' after " +
                        std::to_string(static_cast<int>(kAwaitLimit)) + " s";
      break;
    case ActionKind::AwaitLog:
      finished = at.consoleHas(a.arg);
      needs.expectation = true;
      if (!finished && at.now - actionStart_ > kAwaitLimit)
        needs.failure = located(input_.file, a.line) + "no console line \"" + a.arg + "\" after " +
                        std::to_string(static_cast<int>(kAwaitLimit)) + " s";
      break;
    case ActionKind::Screenshot:
      // Points into input_, so it stays valid after this call; the action is finished whether or
      // not the caller manages to write the picture.
      needs.screenshot = &*a.file;
      finished = true;
      break;
    case ActionKind::Close:
      needs.close = true;
      finished = true;
      break;
  }
  // At most one action finishes in a step. The next begins at the following call with s at 0, but
  // the 20 s of an await already run from here.
  if (finished) {
    ++next_;
    stepInAction_ = 0;
    actionStart_ = at.now;
  }
  return needs;
}

}  // namespace sandbox
