// The live window's synthetic-input language (--gui-input FILE): one action
// a line, read once and checked whole before the run, then played one frame
// at a time as a person's mouse and keyboard would give it.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/line_table.h"
#include "base/named_file.h"
#include "gui/settings_host.h"

namespace sandbox {

// [SECTION] The language: one table, which the parser, docs/sandbox.md and
// its test read.

enum class ActionKind { Click, Type, Key, Frames, Await, AwaitLog, Screenshot, Close };

// How an action's one argument is read.
enum class ActionArg {
  PanelLabel,  // a button or checkbox of the match panel (panel::kAll)
  Text,        // any text
  Key,         // a key's name
  Frames,      // a count of frames
  File,        // a file, made absolute before the run (Action::file)
};

// A row of the action table (base/line_table.h): one word, at most one
// argument.
using ActionRow = LineRow<ActionKind, ActionArg>;
std::span<const ActionRow> actionTable();

struct Action {
  ActionKind kind;
  std::string arg;
  int count = 0;  // frames
  int line = 0;
  // For an action whose argument names a file: the argument, its path as
  // given until whoever plays the input fixes it absolute, before any
  // module runs.
  std::optional<NamedFile> file = std::nullopt;
};

struct GuiInput {
  std::string file;  // as named in messages
  std::vector<Action> actions;
};

// The match panel's buttons and checkboxes: all that `click` can press.
namespace panel {
inline constexpr const char* kAddCar = "Add car";
inline constexpr const char* kWithBoost = "with boost";
inline constexpr const char* kKickoff = "Kickoff";
inline constexpr const char* kGameRunning = "Game running";
inline constexpr const char* kUnload = "Unload";
inline constexpr const char* kLoad = "Load";
inline constexpr const char* kReload = "Reload";
inline constexpr const char* kAll[] = {kAddCar, kWithBoost, kKickoff, kGameRunning, kUnload, kLoad, kReload};
}  // namespace panel

// Throws ScriptError ("FILE:LINE: what is wrong"), a click on a label the
// match panel does not have among the reasons.
GuiInput parseGuiInput(const std::string& text, const std::string& file);

// [SECTION] Playing it

// Keys the command line takes from the synthetic input.
enum class LineKey { None, Enter, Up, Down };

// What the player gives the next frame: the settings host's own input type
// for the mouse and typed text, plus the command line's focus and keys.
struct SyntheticFrame {
  SettingsHost::Input input;
  bool focusLine = false;
  LineKey key = LineKey::None;
};

// What the player asks of the window after a frame.
struct PlayerNeeds {
  const NamedFile* screenshot = nullptr;  // write what the window shows now; points into the player's input
  bool close = false;
  std::string failure;       // "FILE:LINE: ..." when the input cannot go on
  bool expectation = false;  // the failure is an expectation's (await, await-log)
};

// Holds `input` by reference: the input must outlive the player.
class InputPlayer {
 public:
  InputPlayer(const GuiInput& input, float mouseX, float mouseY);
  bool done() const { return next_ >= input_.actions.size(); }
  // At an await: what it waits for comes from outside the window's frames.
  bool awaiting() const;
  const SyntheticFrame& frame() const { return frame_; }
  // One step after a drawn frame: `rectOf` finds a panel widget's rectangle
  // (x0, y0, x1, y1) by label, `consoleHas` a console line, `now` is the
  // wall clock in seconds. Sets up the input of the next frame.
  struct Scene {
    std::function<std::optional<std::array<float, 4>>(const std::string&)> rectOf;
    std::function<bool(const std::string&)> consoleHas;
    double now;
  };
  PlayerNeeds step(const Scene& at);

 private:
  const GuiInput& input_;
  std::size_t next_ = 0;
  int stepInAction_ = 0;
  double actionStart_ = -1;
  SyntheticFrame frame_;
};

}  // namespace sandbox
