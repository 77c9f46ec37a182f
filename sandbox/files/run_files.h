// The run's files besides its script: the console variables kept between
// runs (--config) and the trace of every SDK call (--trace), and the console
// itself, which goes to stdout.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "settings_file.h"
#include "trace.h"
#include "world.h"

namespace sandbox {

class RunFiles {
 public:
  using Say = std::function<void(const std::string&)>;
  explicit RunFiles(Say say) : say_(std::move(say)) {}

  // Before the module loads: the kept values handed to the match, the trace
  // and the console connected to it. Says why and returns the exit status
  // when an output cannot be had.
  std::optional<int> open(const std::optional<std::string>& config, const std::optional<std::string>& trace,
                          World& world);
  // What the run starts from, so that only its own changes are kept.
  void noteStart(const World& world);
  // Keeps the variables the run changed and closes the trace; a failure is
  // said and sets `code` unless an earlier one did.
  void finish(World& world, int& code);

 private:
  Say say_;
  std::optional<SettingsFile> settings_;
  std::optional<TraceFile> trace_;
  std::map<std::string, std::string> started_;
};

}  // namespace sandbox
