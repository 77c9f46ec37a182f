#include "session/module_watcher.h"

#include <filesystem>
#include <system_error>

#include "platform/platform.h"

namespace sandbox {

namespace {
constexpr double kWatchInterval = 0.1;  // seconds between looks at the module file
constexpr double kSettle = 0.5;         // seconds a changed module file must stand still
}  // namespace

ModuleWatcher::ModuleWatcher(MatchRunner& match, double now)
    : ModuleWatcher(WatchedModule{match.module(), match.moduleName(), [&match] { return match.loadedStamp(); },
                                  [&match] { return match.loaded(); }, [&match] { match.reload(); }, "reloading"},
                    now) {}

void ModuleWatcher::look(double now, const TextSink& say) {
  if (now < next_) return;
  next_ = now + kWatchInterval;
  auto stamp = stampOf(module_.file);
  if (!stamp) return missing(say);
  missing_.clear();
  if (stamp != seen_) {  // still moving
    seen_ = stamp;
    since_ = now;
    return;
  }
  if (stamp == tried_ || stamp == module_.current() || now - since_ < kSettle) return;
  if (platform::openForWriting(module_.file)) return;
  tried_ = stamp;  // one try for each settled state, loaded or refused
  say(std::string("module file changed: ") + module_.doing);
  module_.changed();
}

// Said once for each way the file is missing; the module loaded stays.
void ModuleWatcher::missing(const TextSink& say) {
  std::error_code ec;
  const auto status = std::filesystem::status(module_.file, ec);
  const std::string what = !std::filesystem::exists(status) ? "is gone" : "is no regular file";
  seen_.reset();
  if (what == missing_) return;
  missing_ = what;
  say("module file '" + module_.name + "' " + what + "; " +
      (module_.loaded() ? "the module loaded before stays" : "no module is loaded"));
}

}  // namespace sandbox
