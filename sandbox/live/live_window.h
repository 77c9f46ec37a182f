// The live window: the host's settings window with the plugin's page, a
// match panel (cars, kickoff, the game, Unload / Load / Reload of the module)
// and the console with a command line under it, where any script command
// runs at once.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/named_file.h"
#include "base/text_sink.h"
#include "files/run_files.h"
#include "gui/settings_host.h"
#include "live/gui_input.h"
#include "pluginsdk/world.h"
#include "session/match_runner.h"

namespace sandbox {

struct LiveOptions {
  // Write what the window shows after a few frames, then close.
  std::optional<NamedFile> screenshot;
  // Synthetic input in place of a person at the window (the match clock
  // then moves only by `wait`), checked before the run.
  std::optional<GuiInput> input;
  // Reload the module when its file changes.
  bool watch = false;
  // True once the run is to end (a signal, a lost console). Asked at every
  // frame: what it refers to must outlive the window.
  std::function<bool()> stopping;
};

// How the window ended.
enum class LiveEnd { Closed, ExpectFailed, BadInput, OutputFailed };

// Lines the sandbox says while the window is open are also shown in its
// console: `notes` is where `say` collects them. Everything passed is the
// caller's and is used until the call returns.
LiveEnd runLiveWindow(MatchRunner& match, World& world, SettingsHost& host, const LiveOptions& options,
                      const TextSink& say, const std::vector<Note>& notes);

}  // namespace sandbox
