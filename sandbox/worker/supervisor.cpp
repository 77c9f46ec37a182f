#include "worker/supervisor.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "base/exit_status.h"
#include "base/text.h"
#include "platform/platform.h"
#include "platform/stop.h"
#include "session/module_watcher.h"
#include "worker/records.h"

namespace sandbox {

namespace {

// The worker's stderr, a line at a time, made safe for a terminal: what a
// module writes there reaches the user's terminal only escaped. The worker's
// own lines are safe already and pass unchanged. A line longer than a
// record may be is cut there, with a mark, and the rest of it dropped, so
// that no flood without a line break is held.
class ErrorLines {
 public:
  void forward(std::string& errors, bool all) {
    std::string out;
    std::size_t start = 0;
    for (std::size_t end; (end = errors.find('\n', std::max(start, scanned_))) != std::string::npos; start = end + 1) {
      if (cutting_) {
        cutting_ = false;
        continue;
      }
      std::string_view line(errors.data() + start, end - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      out += terminalSafe(line) + '\n';
    }
    errors.erase(0, start);
    if (!cutting_ && errors.size() > kMaxRecordBytes) {
      out += terminalSafe(std::string_view(errors).substr(0, kMaxRecordBytes)) + kCutMark + '\n';
      cutting_ = true;
    }
    if (cutting_) errors.clear();
    scanned_ = errors.size();
    if (all && !errors.empty()) {
      out += terminalSafe(errors) + '\n';
      errors.clear();
      scanned_ = 0;
    }
    if (!out.empty()) platform::writeStderr(out);
  }

 private:
  static constexpr const char* kCutMark = " [cut: the line ran past 1 MiB]";
  std::size_t scanned_ = 0;  // no line break before this
  bool cutting_ = false;     // inside a line that was cut: dropped to its end
};

std::string howItEnded(const platform::ChildEnd& end) {
  using How = platform::ChildEnd::How;
  switch (end.how) {
    case How::Signal:
      return "was killed by " + platform::signalName(end.code);
    case How::Exception:
      return "ended by exception " + platform::exceptionName(end.code);
    case How::Exited:
      return "exited with status " + std::to_string(end.code) + " (an exit of the module's own)";
    case How::Stopped:
      return "was ended by the sandbox";
    case How::NotStarted:
      return "could not be started: " + end.why;
  }
  SANDBOX_INTERNAL_ERROR("a worker that ended in no known way");
}

using Clock = std::chrono::steady_clock;

// What the worker's records say, as they come.
struct Follow {
  explicit Follow(RunFiles& to) : files(to) {}
  RunFiles& files;
  WorkerRun run;
  bool ended = false;
  std::string threw;  // what left the module's code, when something did
  std::string broke;  // how the module broke the link, when it did
  Settings changes;   // as of the last KeptEnd
  Settings refused;   // name -> why, as of the last KeptEnd
  // Changes on their way, taken at the next KeptEnd: a value, or none when
  // the variable went back to its value at the load.
  std::map<std::string, std::optional<std::string>> pending;
  Settings pendingRefused;
  std::string lastKept;  // the name the next KeptMore continues
  std::string playing = "its start", inModule, lastCall;
  Clock::time_point since;  // when the module's code last began to run, or the run ended
  bool saidOverlong = false;

  void take(const Record<FromWorker>& r) {
    const auto& f = r.fields;
    auto first = [&] { return f.empty() ? std::string() : f[0]; };
    switch (r.kind) {
      case FromWorker::Trace:
        if (f.size() == 3) files.trace(f[2]);
        [[fallthrough]];
      case FromWorker::Call:
        if (f.size() >= 2) lastCall = f[0] + " " + f[1];
        return;
      case FromWorker::Playing:
        playing = first();
        run.phase = f.size() == 2 ? phaseOf(f[1]) : Phase::Starting;
        return;
      case FromWorker::InModule:
        if (first() != inModule) since = Clock::now();
        inModule = first();
        return;
      case FromWorker::Baseline:
        run.loaded = true;
        return;
      case FromWorker::Kept:
        keep(f);
        return;
      case FromWorker::KeptMore:
        if (auto at = pending.find(lastKept);
            f.size() == 1 && at != pending.end() && at->second && at->second->size() + f[0].size() <= kMaxKeptValue)
          *at->second += f[0];
        return;
      case FromWorker::KeptLong:
        if (f.size() == 2) {
          pending[f[0]].reset();
          pendingRefused[f[0]] = f[1];
        }
        lastKept.clear();
        return;
      case FromWorker::KeptEnd:
        commit();
        return;
      case FromWorker::End:
        // A status no worker of this sandbox ends with: not its end, but
        // bytes the module wrote on the link.
        if (auto code = documentedStatus(first())) {
          run.code = *code;
          ended = true;
          since = Clock::now();
        }
        return;
      case FromWorker::Threw:
        threw = terminalSafe(first());
        return;
      case FromWorker::Broke:
        broke = terminalSafe(first());
        return;
      case FromWorker::Tried:
        run.tried = true;
        run.lastTry = stampFrom(f);
        return;
      case FromWorker::Says:  // said by the supervisor's loop, in order with the rest
        return;
    }
  }

  void keep(const std::vector<std::string>& f) {
    lastKept.clear();
    if (f.size() == 1) {
      pending[f[0]].reset();
      pendingRefused.erase(f[0]);
    } else if (f.size() == 2) {
      pending[f[0]] = f[1];
      pendingRefused.erase(f[0]);
      lastKept = f[0];
    }
  }

  void commit() {
    for (auto& [name, value] : pending) {
      refused.erase(name);
      if (value)
        changes[name] = std::move(*value);
      else
        changes.erase(name);
    }
    for (auto& [name, why] : pendingRefused) refused[name] = std::move(why);
    pending.clear();
    pendingRefused.clear();
    lastKept.clear();
  }

  std::string where() const {
    std::string out = playing;
    if (!inModule.empty()) out += ", in " + inModule;
    return out + lastCallText();
  }
  std::string lastCallText() const { return lastCall.empty() ? "" : "; its last SDK call: " + lastCall; }

  // Whether the module's code has run past `bound` seconds without a
  // return (or the worker has not ended that long after its run did).
  bool hung(double bound) const {
    if (bound <= 0 || (inModule.empty() && !ended)) return false;
    return std::chrono::duration<double>(Clock::now() - since).count() >= bound;
  }
};

void takeRecords(RecordReader<FromWorker>& reader, Follow& follow, platform::Worker& worker, ErrorLines& lines,
                 std::string& errors, const TextSink& say) {
  while (auto r = reader.next()) {
    follow.take(*r);
    if (r->kind != FromWorker::Says) continue;
    // What the worker wrote before it spoke is out first; it writes on once
    // its line is.
    lines.forward(errors, false);
    if (!r->fields.empty()) say(r->fields[0]);
    worker.answer(recordLine(ToWorker::Said));
  }
}

// A bound in seconds as a person writes it: "10", "0.5".
std::string secondsText(double seconds) {
  std::ostringstream out;
  out << seconds;
  return out.str();
}

// How the worker ended, from what it said and how its process ended.
// `cutOff`: its link closed while it lived; `forced`: a stop ended it;
// `hungFor`: the call bound ended it (its seconds; 0: it did not).
WorkerRun endOf(const Follow& follow, const platform::ChildEnd& end, bool cutOff, bool forced, double hungFor) {
  WorkerRun run = follow.run;
  run.changes = follow.changes;
  run.refused = follow.refused;
  run.where = follow.where();
  run.inModule = !follow.inModule.empty();
  run.how = howItEnded(end);
  run.killed = end.killed;
  using How = platform::ChildEnd::How;
  if (hungFor > 0) {
    run.end = WorkerRun::End::Hung;
    run.how = "no return for " + secondsText(hungFor) + " s " +
              (follow.ended ? "after the run ended, at " + follow.playing
                            : "from " + follow.inModule + " at " + follow.playing) +
              follow.lastCallText();
  } else if (follow.ended) {
    run.end = WorkerRun::End::Finished;
    // What ended it after its run (a sanitizer's report) decides instead,
    // when it is a status of the sandbox's own.
    const auto code = documentedStatus(std::to_string(end.code));
    if (end.how == How::Exited && static_cast<int>(end.code) != run.code) {
      if (code)
        run.code = *code;
      else
        run.afterEnd = run.how;
    }
    if (end.how == How::Signal || end.how == How::Exception) run.afterEnd = run.how;
  } else if (!follow.broke.empty()) {
    run.end = WorkerRun::End::LinkLost;
    run.how = follow.broke;
  } else if (cutOff) {
    run.end = WorkerRun::End::LinkLost;
    run.how.clear();
  } else if (!follow.threw.empty()) {
    run.end = WorkerRun::End::Threw;
    run.how = "threw " + follow.threw;
  } else if (forced || end.how == How::Stopped || stopRequested()) {
    run.end = WorkerRun::End::Stopped;
  } else {
    run.end = WorkerRun::End::Crashed;
  }
  return run;
}

}  // namespace

WorkerRun superviseWorker(const std::string& brief, double hangAfter, RunFiles& files, const TextSink& say) {
  platform::Worker worker({kWorkerArgument}, brief);
  Follow follow(files);
  RecordReader<FromWorker> reader(kMaxRecordBytes);
  ErrorLines lines;
  std::string link, errors;
  int passed = 0;
  bool forced = false, cutOff = false;
  double hungFor = 0;
  for (bool more = true; more;) {
    more = worker.read(link, errors, platform::kLookMs);
    reader.feed(link);
    link.clear();
    takeRecords(reader, follow, worker, lines, errors, say);
    files.flushTrace();
    lines.forward(errors, false);
    if (reader.overlong() > 0 && !follow.saidOverlong) {
      say("a record longer than 1 MiB came on the worker's link and is left out (a text that long in an SDK call, "
          "or the module writes on the sandbox's link)");
      follow.saidOverlong = true;
    }
    // Nothing it does from here would reach the sandbox.
    if (!follow.ended && worker.endIfCutOff()) {
      cutOff = true;
      break;
    }
    if (more && follow.hung(hangAfter)) {
      hungFor = hangAfter;
      break;
    }
    const int asked = stopRequests();
    if (!more || asked == passed) continue;
    if (!follow.run.loaded || asked > 1) {
      forced = true;
      break;
    }
    if (worker.passStop(stopRequested()))
      say("stopping on " + platform::signalName(static_cast<unsigned long>(stopRequested())) +
          ": the run ends as the host ends at exit, once the module's code returns; a second signal ends it at once");
    passed = asked;
  }
  const platform::ChildEnd end = worker.end();
  lines.forward(errors, true);
  return endOf(follow, end, cutOff, forced, hungFor);
}

bool waitForRebuild(const std::filesystem::path& module, const std::string& name, const std::optional<FileStamp>& tried,
                    const TextSink& say) {
  const auto start = Clock::now();
  auto now = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  bool changed = false;
  ModuleWatcher watcher(
      {module, name, [&] { return tried; }, [] { return false; }, [&] { changed = true; }, "starting a new worker"},
      now());
  while (!changed) {
    if (stopping()) return false;
    watcher.look(now(), say);
    std::this_thread::sleep_for(std::chrono::milliseconds(platform::kLookMs));
  }
  return true;
}

}  // namespace sandbox
