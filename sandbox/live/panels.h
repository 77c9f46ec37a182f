// The live window's own panels beside the host's settings window: the match
// panel (cars, kickoff, the game, Unload / Load / Reload of the module) and
// the console, with a command line under it where any script command runs.
#pragma once

#include <imgui.h>

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text_sink.h"
#include "files/run_files.h"
#include "pluginsdk/world.h"
#include "session/match_runner.h"

namespace sandbox {

// Wide enough for the settings window and the console side by side; the
// match panel fills the settings window's column below it.
inline constexpr int kWindowWidth = 960, kWindowHeight = 520;

class Panels {
 public:
  // `notes` collects what the sandbox says while the window is open; the
  // console shows those lines too. All four are held by reference (`say`
  // too: the caller's function object itself, not a copy) and must outlive
  // the panels, as runLiveWindow's arguments do.
  Panels(MatchRunner& match, World& world, const TextSink& say, const std::vector<Note>& notes)
      : match_(match), world_(world), say_(say), notes_(notes) {}

  // The widgets of the match panel by label, where they were last drawn.
  std::map<std::string, ImVec4> rects;
  bool focusLine = false;
  bool watching = false;

  void drawMatchPanel();
  void drawConsole();
  std::optional<std::array<float, 4>> rectOf(const std::string& label) const;
  bool consoleHas(const std::string& text) const;

  // The lines typed during the last frame, run once it has been rendered:
  // a ui command or draw runs frames of its own on the page, which must not
  // nest inside the window's frame.
  void runTypedLines();
  // Whether an expect typed at the console failed: the run ends as a
  // script's with a failed expect does.
  bool expectFailed() const { return expectFailed_; }

 private:
  bool button(const char* label);
  bool checkbox(const char* label, bool* value);
  void record(const char* label);
  void syncConsole();
  void runCommand(const std::string& text);
  static int history(ImGuiInputTextCallbackData* data);

  MatchRunner& match_;
  World& world_;
  const TextSink& say_;
  const std::vector<Note>& notes_;
  int nextPlayer_ = 1;
  bool withBoost_ = true;
  char line_[512] = {};
  std::vector<std::string> history_;
  std::vector<std::string> pending_;
  int historyAt_ = -1;
  bool expectFailed_ = false;
  std::vector<std::pair<bool, std::string>> pane_;
  std::size_t seenConsole_ = 0, seenNotes_ = 0;
};

}  // namespace sandbox
