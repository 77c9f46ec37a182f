// The worker's side of the link to the sandbox: what the sandbox keeps and
// reports if the worker dies, sent record by record as it happens (see
// records.h): each SDK call, each entry into the module's code, the command
// playing, the kept settings after each finished command, the end.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "gui/settings_host.h"
#include "pluginsdk/world.h"
#include "session/match_runner.h"
#include "worker/records.h"

namespace sandbox {

class WorkerLink {
 public:
  // `tracing`: the sandbox writes a trace, so each call goes whole.
  explicit WorkerLink(bool tracing) : tracing_(tracing) {}

  // From here on the match, the settings window and the runner report
  // through the link: each keeps a callback that points at it (and at
  // `world`). The link must outlive every later call of them and stay where
  // it is; the world keeps its sinks through reset(), so the worker's link
  // lives until its run has ended (runWorker).
  void attach(World& world, SettingsHost& host, MatchRunner& runner);
  void playing(const std::string& where, Phase phase = Phase::Playing) const;
  // The part of the run outside the script that the calls from here on
  // belong to, in the trace ("load", "end", "live", "unload"), until the
  // runner names a script line and again once it is done with the script.
  void phase(const char* name) { phase_ = name; }
  // Every console variable, once the module loaded: what the run's changes
  // are told from. Says the sandbox the module loaded.
  void baseline(const World& world);
  // The kept variables' changes from the baseline, those that differ from
  // what was sent last, and the end of them.
  void settled(const World& world);
  void end(int code) const;
  // Inside the catch block of an exception that left the module's code: says
  // what it was, with the console out, and ends the worker at once, as a
  // crash would (no unload, the kept settings as last sent).
  [[noreturn]] static void moduleThrew();
  // Hands a line the worker says to the sandbox, which writes it to stderr,
  // once the console so far is out; returns when it is written. False when
  // no sandbox takes it (the caller writes it itself then).
  static bool say(const std::string& text);
  // The module made the link non-blocking: said on it, made blocking again
  // for that, and the worker ends at once, as at a crash.
  [[noreturn]] static void broken(const std::string& how);

 private:
  bool tracing_;
  const char* phase_ = "load";
  std::string line_;                  // the script line being played; empty: phase_
  std::vector<std::string> entered_;  // the module's code running, innermost last
  std::map<std::string, std::string> baseline_;
  // What the sandbox holds of each change: its value, or why it was refused.
  struct Sent {
    std::string value;
    bool refused = false;
    bool operator==(const Sent&) const = default;
  };
  std::map<std::string, Sent> sent_;
};

}  // namespace sandbox
