/*
 * Carries a run's outputs from opening to closing: settings and trace are opened first, trace
 * lines are checked as they arrive, and finish() saves the changes and closes the trace. Failures
 * are said through the sink and turned into exit statuses. The console is separate and rests on
 * the process-wide mark that it is lost.
 */
#include "files/run_files.h"

#include <exception>
#include <iostream>

#include "base/exit_status.h"
#include "platform/stop.h"

namespace sandbox {

std::optional<int> RunFiles::open(const std::optional<NamedFile>& config, const std::optional<NamedFile>& trace) {
  // The settings come first, so a bad settings file returns before the trace file is touched.
  if (config) {
    try {
      settings_ = SettingsFile::open(*config, say_);
    } catch (const SettingsError& e) {
      say_(e.what());
      return kExitBadInput;
    }
  }
  if (trace) {
    try {
      trace_.emplace(trace->given);
    } catch (const std::exception& e) {
      if (!stopping()) say_(e.what());  // a stop interrupted its open (a FIFO with no reader)
      return kExitOutputFailed;
    }
  }
  return std::nullopt;
}

void RunFiles::trace(const std::string& line) {
  if (!trace_) return;
  if (wholeTraceLine(line)) {
    trace_->write(line);
  } else if (!badTraceSaid_) {
    say_(
        "a trace line that is not JSON came on the worker's link and is left out of the trace: the module writes "
        "on the sandbox's link");
    badTraceSaid_ = true;
  }
}

void RunFiles::finish(const Settings& changes, const Settings& refused, int& code) {
  // Saying a failure does not stop the rest: the trace is still closed after a failed update, and
  // a code already set, such as 3, stays.
  auto failed = [&](const std::exception& e) {
    say_(e.what());
    keepFirstFailure(code, kExitOutputFailed);
  };
  if (settings_) {
    for (const auto& [name, why] : refused) say_(settings_->notKept(name, why));
    try {
      settings_->update(changes, say_);
    } catch (const std::exception& e) {
      failed(e);
    }
  }
  if (trace_) {
    try {
      trace_->close();
    } catch (const std::exception& e) {
      failed(e);
    }
  }
}

Settings changedSettings(const Settings& started, const Settings& now) {
  Settings changes;
  // From a=1, b=2 to a=1, b=3, c=4 the result is b=3 and c=4; a name missing from `now` is not
  // reported.
  for (const auto& [name, value] : now) {
    auto before = started.find(name);
    if (before == started.end() || before->second != value) changes[name] = value;
  }
  return changes;
}

void connectConsole(World& world, const TextSink& say) {
  if (consoleLost()) say("the console (stdout) is closed: the run ends as the host ends at exit");
  world.setConsoleSink([say](const std::string& line) {
    if (consoleLost()) return;
    std::cout << line << '\n';
    // Flushing at each line makes a failed write show in the stream's state right here, at the
    // line that met it.
    std::cout.flush();
    if (std::cout) return;
    // With the mark set, later lines return at the top of the sink, so the loss is said once.
    markConsoleLost();
    say("the console (stdout) cannot be written: the run ends as the host ends at exit");
  });
}

}  // namespace sandbox
