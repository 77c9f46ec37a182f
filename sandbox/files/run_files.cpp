#include "run_files.h"

#include <exception>
#include <iostream>

#include "exit_status.h"
#include "stop.h"

namespace sandbox {

std::optional<int> RunFiles::open(const std::optional<std::string>& config, const std::optional<std::string>& trace,
                                  World& world) {
  if (config) {
    try {
      settings_ = SettingsFile::open(*config, say_);
    } catch (const SettingsError& e) {
      say_(e.what());
      return kExitBadInput;
    }
    world.setStoredValues(settings_->values());
  }
  if (trace) {
    try {
      trace_.emplace(*trace);
    } catch (const std::exception& e) {
      if (!stopping()) say_(e.what());  // a stop interrupted its open (a FIFO with no reader)
      return kExitOutputFailed;
    }
    world.setCallSink([this, &world](const Call& call) { trace_->write(world, call); });
  }
  if (consoleLost()) say_("the console (stdout) is closed: the run ends as the host ends at exit");
  // A console that takes no more ends the run at its next step.
  world.setConsoleSink([say = say_](const std::string& line) {
    if (consoleLost()) return;
    std::cout << line << '\n';
    std::cout.flush();
    if (std::cout) return;
    markConsoleLost();
    say("the console (stdout) cannot be written: the run ends as the host ends at exit");
  });
  return std::nullopt;
}

void RunFiles::noteStart(const World& world) {
  for (const auto& cv : world.cvars()) started_[cv.name] = cv.value;
}

void RunFiles::finish(World& world, int& code) {
  auto failed = [&](const std::exception& e) {
    say_(e.what());
    keepFirstFailure(code, kExitOutputFailed);
  };
  if (settings_) {
    std::map<std::string, std::string> changes;
    for (const auto& cv : world.cvars()) {
      auto before = started_.find(cv.name);
      if (cv.saveToCfg && (before == started_.end() || before->second != cv.value)) changes[cv.name] = cv.value;
    }
    try {
      settings_->update(changes);
    } catch (const std::exception& e) {
      failed(e);
    }
  }
  if (trace_) {
    world.setCallSink({});
    try {
      trace_->close();
    } catch (const std::exception& e) {
      failed(e);
    }
  }
}

}  // namespace sandbox
