// What a run shows beyond the console: the settings page as a PNG
// (--screenshot) and the live window (--gui). One file per kind of build
// behind this interface: views_graphics.cpp where the sandbox has graphics,
// views_none.cpp where it has none (it refuses both options).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/options.h"
#include "base/text_sink.h"
#include "files/run_files.h"
#include "session/match_runner.h"

namespace sandbox {

class Views {
 public:
  // Holds `opt` by reference: the options must outlive the views.
  explicit Views(const Options& opt);
  ~Views();
  Views(const Views&) = delete;
  Views& operator=(const Views&) = delete;

  // Before anything runs, in the sandbox: reads and checks the live
  // window's input. Says why and returns the exit status when it cannot.
  std::optional<int> readInput(const TextSink& say);
  // The input's text as read (for the worker's brief); none without one.
  std::optional<std::string> inputText() const;
  // In the worker: the input the sandbox read, checked there already.
  std::optional<int> takeInput(const std::optional<std::string>& text, const TextSink& say);
  // Before the worker starts, once its input is read: what the views will
  // write can be written (--screenshot, the input's screenshot lines), and
  // --gui has a display. Says why and returns the exit status when not.
  std::optional<int> checkOutputs(const TextSink& say) const;
  // Before the module loads: what the screenshot needs. Says why and returns
  // the exit status when it cannot be had.
  std::optional<int> open(SettingsHost& host, const TextSink& say);
  // After the script ran to `code`: the live window (when asked for and the
  // script succeeded), then the screenshot. Returns the run's status.
  int show(int code, MatchRunner& runner, World& world, SettingsHost& host, const TextSink& say,
           const TextSink& sayAndNote, const std::vector<Note>& notes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sandbox
