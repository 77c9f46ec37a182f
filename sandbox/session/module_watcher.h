// The module file watched while the live window is open (--watch): a reload
// once the file has changed and then settled (its size and time the same
// for half a second, and no writer holding it open), so that a module still
// being written is never loaded half-done. Each settled state is tried once,
// loaded or refused.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/text_sink.h"
#include "session/match_runner.h"

namespace sandbox {

// What a watcher watches, and what it does with a settled new state. The
// watcher keeps the callables: what they refer to must outlive it.
struct WatchedModule {
  std::filesystem::path file;
  std::string name;                                   // as messages name it
  std::function<std::optional<FileStamp>()> current;  // the state loaded now
  std::function<bool()> loaded;
  std::function<void()> changed;  // a settled new state: load it
  const char* doing;              // what changed() does, as said: "reloading"
};

class ModuleWatcher {
 public:
  ModuleWatcher(WatchedModule module, double now)
      : module_(std::move(module)), seen_(module_.current()), tried_(seen_), since_(now), next_(now) {}
  // The live window's: reloads into the runner, which must outlive it.
  ModuleWatcher(MatchRunner& match, double now);
  // Looks at the file when it is time to (`now` in seconds, any clock).
  void look(double now, const TextSink& say);

 private:
  void missing(const TextSink& say);

  WatchedModule module_;
  std::optional<FileStamp> seen_;   // as last looked at
  std::optional<FileStamp> tried_;  // the last state reloaded
  std::string missing_;             // how the file was last found missing, said once
  double since_;                    // when seen_ was first seen
  double next_;
};

}  // namespace sandbox
