// The module file watched while the live window is open (--watch): a reload
// once the file has changed and then settled (its size and time the same
// for half a second, and no writer holding it open), so that a module still
// being written is never loaded half-done. Each settled state is tried once,
// loaded or refused.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "match_runner.h"

namespace sandbox {

class ModuleWatcher {
 public:
  ModuleWatcher(MatchRunner& match, double now)
      : match_(match), seen_(match.loadedStamp()), tried_(match.loadedStamp()), since_(now), next_(now) {}
  // Looks at the file when it is time to (`now` in seconds, any clock).
  void look(double now, const std::function<void(const std::string&)>& say);

 private:
  void missing(const std::function<void(const std::string&)>& say);

  MatchRunner& match_;
  std::optional<FileStamp> seen_;   // as last looked at
  std::optional<FileStamp> tried_;  // the last state reloaded
  std::string missing_;             // how the file was last found missing, said once
  double since_;                    // when seen_ was first seen
  double next_;
};

}  // namespace sandbox
