// The run's files besides its script: the console variables kept between
// runs (--config) and the trace of every SDK call (--trace), which the
// sandbox itself owns, and the console, which the worker writes to stdout.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/named_file.h"
#include "base/text_sink.h"
#include "files/settings_file.h"
#include "files/trace.h"
#include "pluginsdk/world.h"

namespace sandbox {

using Settings = std::map<std::string, std::string>;  // name -> value

class RunFiles {
 public:
  // Keeps `say`: what it refers to must outlive the files.
  explicit RunFiles(TextSink say) : say_(std::move(say)) {}

  // Before the module loads: the kept values read, the trace opened. Says
  // why and returns the exit status when an output cannot be had. The trace
  // is opened here by its name as given: no module runs in this process.
  std::optional<int> open(const std::optional<NamedFile>& config, const std::optional<NamedFile>& trace);
  // The values the settings file holds; none without one.
  Settings storedValues() const { return settings_ ? settings_->values() : Settings{}; }
  // One trace line, as traceLine() makes it; one that is not (the module
  // wrote on the worker's link itself) is left out, and said once.
  void trace(const std::string& line);
  // The trace lines so far, handed to the system whole.
  void flushTrace() {
    if (trace_) trace_->flush();
  }
  // Keeps `changes` and closes the trace; a failure is said and sets `code`
  // unless an earlier one did. Each of `refused` (name -> why: a change that
  // never reached this process whole) is said as not kept.
  void finish(const Settings& changes, const Settings& refused, int& code);

 private:
  TextSink say_;
  std::optional<SettingsFile> settings_;
  std::optional<TraceFile> trace_;
  bool badTraceSaid_ = false;
};

// The kept variables (`now`) whose values differ from those the run started
// from (`started`: every variable once the module loaded).
Settings changedSettings(const Settings& started, const Settings& now);

// A line the sandbox said during the run, and how many lines the match's
// console held then: the live window shows both in the order they came.
struct Note {
  std::size_t afterLines = 0;
  std::string text;
};

// The worker's console: every line the match logs goes to stdout as it is
// logged. A console that takes no more is said once and ends the run at its
// next step. The world keeps a copy of `say` as its console sink: what it
// refers to must outlive every later line (World's sinks).
void connectConsole(World& world, const TextSink& say);

}  // namespace sandbox
