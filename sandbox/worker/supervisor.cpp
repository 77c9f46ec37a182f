#include "worker/supervisor.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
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

Settings pairsOf(const std::vector<std::string>& fields) {
  Settings out;
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2) out[fields[i]] = fields[i + 1];
  return out;
}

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

// What the worker's records say, as they come.
struct Follow {
  explicit Follow(RunFiles& to) : files(to) {}
  RunFiles& files;
  WorkerRun run;
  bool ended = false;
  std::string threw;  // what left the module's code, when something did
  Settings baseline, kept;
  bool haveKept = false;
  std::string playing = "its start", inModule, lastCall;
  bool saidOverlong = false;

  void take(const Record& r) {
    const auto& f = r.fields;
    auto first = [&] { return f.empty() ? std::string() : f[0]; };
    switch (r.kind) {
      case RecordKind::Trace:
        if (f.size() == 3) files.trace(f[2]);
        [[fallthrough]];
      case RecordKind::Call:
        if (f.size() >= 2) lastCall = f[0] + " " + f[1];
        return;
      case RecordKind::Playing:
        playing = first();
        return;
      case RecordKind::InModule:
        inModule = first();
        return;
      case RecordKind::Baseline:
        baseline = pairsOf(f);
        run.loaded = true;
        return;
      case RecordKind::Kept:
        kept = pairsOf(f);
        haveKept = true;
        return;
      case RecordKind::End:
        // A status no worker of this sandbox ends with: not its end, but
        // bytes the module wrote on the link.
        if (auto code = documentedStatus(first())) {
          run.code = *code;
          ended = true;
        }
        return;
      case RecordKind::Threw:
        threw = terminalSafe(first());
        return;
      case RecordKind::Tried:
        run.tried = true;
        run.lastTry = stampFrom(f);
        return;
      case RecordKind::Says:  // said by the supervisor's loop, in order with the rest
      case RecordKind::Option:
      case RecordKind::Script:
      case RecordKind::Stored:
      case RecordKind::ConsoleLost:
      case RecordKind::Note:
      case RecordKind::BriefEnd:
      case RecordKind::Said:
        return;  // else the brief's own kinds: no worker sends them
    }
  }

  std::string where() const {
    std::string out = playing;
    if (!inModule.empty()) out += ", in " + inModule;
    if (!lastCall.empty()) out += "; its last SDK call: " + lastCall;
    return out;
  }
};

void takeRecords(RecordReader& reader, Follow& follow, platform::Worker& worker, ErrorLines& lines, std::string& errors,
                 const TextSink& say) {
  while (auto r = reader.next()) {
    follow.take(*r);
    if (r->kind != RecordKind::Says) continue;
    // What the worker wrote before it spoke is out first; it writes on once
    // its line is.
    lines.forward(errors, false);
    if (!r->fields.empty()) say(r->fields[0]);
    worker.answer(recordLine(RecordKind::Said));
  }
}

// How the worker ended, from what it said and how its process ended.
// `cutOff`: its link closed while it lived; `forced`: a stop ended it.
WorkerRun endOf(const Follow& follow, const platform::ChildEnd& end, bool cutOff, bool forced) {
  WorkerRun run = follow.run;
  if (follow.haveKept) run.changes = changedSettings(follow.baseline, follow.kept);
  run.where = follow.where();
  run.how = howItEnded(end);
  run.killed = end.killed;
  using How = platform::ChildEnd::How;
  if (follow.ended) {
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
  } else if (cutOff) {
    run.end = WorkerRun::End::LinkLost;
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

WorkerRun superviseWorker(const std::string& brief, RunFiles& files, const TextSink& say) {
  platform::Worker worker({kWorkerArgument}, brief);
  Follow follow(files);
  RecordReader reader(kMaxRecordBytes);
  ErrorLines lines;
  std::string link, errors;
  int passed = 0;
  bool forced = false, cutOff = false;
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
    const int asked = stopRequests();
    if (!more || asked == passed) continue;
    if (!follow.run.loaded || asked > 1) {
      forced = true;
      break;
    }
    worker.passStop(stopRequested());
    passed = asked;
  }
  const platform::ChildEnd end = worker.end();
  lines.forward(errors, true);
  return endOf(follow, end, cutOff, forced);
}

bool waitForRebuild(const std::filesystem::path& module, const std::string& name, const std::optional<FileStamp>& tried,
                    const TextSink& say) {
  using Clock = std::chrono::steady_clock;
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
