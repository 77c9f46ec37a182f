// The live window: the host's settings window with the plugin's page, a
// match panel (cars, kickoff, the game, Unload / Load / Reload of the module)
// and the console with a command line under it, where any script command
// runs at once.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "match_runner.h"

namespace sandbox {

struct LiveOptions {
  // Write what the window shows after a few frames, then close.
  const std::string* screenshot = nullptr;
  // Synthetic input, one action a line, in place of a person at the window
  // (the match clock then moves only by `wait`):
  //   click LABEL      a button or checkbox of the match panel
  //   type TEXT        TEXT into the command line, then Enter
  //   key up|down|enter  a key in the command line (up and down walk the history)
  //   frames N         N frames without input
  //   await FILE       until FILE exists
  //   await-log TEXT   until the console holds the line TEXT (at most 20 s)
  //   screenshot FILE  what the window shows now, as a PNG
  //   close            close the window
  const std::string* input = nullptr;
  std::string inputName;  // as named in messages
  // Reload the module when its file changes.
  bool watch = false;
};

// Lines the sandbox says while the window is open are also shown in its
// console: `notes` is where `say` collects them.
int runLiveWindow(MatchRunner& runner, World& world, SettingsHost& host, const LiveOptions& options,
                  const std::function<void(const std::string&)>& say, const std::vector<std::string>& notes);

// Checks a synthetic-input file before the window opens; throws ScriptError
// ("FILE:LINE: what is wrong").
void checkLiveInput(const std::string& text, const std::string& file);

}  // namespace sandbox
