/*
 * Runs the worker process and turns what comes back from it into a WorkerRun. superviseWorker()
 * reads two streams in one loop: records from the link, which Follow folds into the latest known
 * state, and stderr text, which forwardLines() escapes and passes on. Once the worker has ended,
 * that state and the process's own end together decide whether the run finished, threw, was
 * stopped or crashed. waitForRebuild() separately blocks until the module file has changed and
 * settled, or a stop is asked.
 */
#include "supervisor.h"

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "exit_status.h"
#include "lines.h"
#include "module_watcher.h"
#include "platform.h"
#include "records.h"
#include "stop.h"

namespace sandbox {

namespace {

// How often a stop request is looked at while the worker says nothing.
constexpr int kLookMs = 50;

// Names and values alternate; a last name without a value is dropped, so the fields a, 1, b give
// only a=1. A repeated name keeps its last value.
Settings pairsOf(const std::vector<std::string>& fields) {
  Settings out;
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2) out[fields[i]] = fields[i + 1];
  return out;
}

// The worker's stderr, a line at a time, made safe for a terminal: what a
// module writes there reaches the user's terminal only escaped. The worker's
// own lines are safe already and pass unchanged.
void forwardLines(std::string& errors, bool all) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t end; (end = errors.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string_view line(errors.data() + start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out += terminalSafe(line) + '\n';
  }
  // For "ab", a newline and "cd", start is 3 here: "cd" stays in errors until a later read
  // completes the line, or until `all` says that no more can come.
  errors.erase(0, start);
  if (all && !errors.empty()) {
    out += terminalSafe(errors) + '\n';
    errors.clear();
  }
  if (!out.empty()) platform::writeStderr(out);
}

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

  void take(const Record& r) {
    const auto& f = r.fields;
    auto first = [&] { return f.empty() ? std::string() : f[0]; };
    switch (r.kind) {
      case RecordKind::Trace:
        // The worker sends a Trace in place of a Call, not beside it, so this case runs on into
        // the next to keep lastCall current for traced calls too.
        if (f.size() == 3) files.trace(f[2]);
        [[fallthrough]];
      case RecordKind::Call:
        if (f.size() >= 2) lastCall = f[0] + " " + f[1];
        return;
      case RecordKind::Playing:
        playing = first();
        return;
      case RecordKind::InModule:
        // A record without fields empties this again, so where() names an entry only until the
        // worker reports that it was left.
        inModule = first();
        return;
      case RecordKind::Baseline:
        baseline = pairsOf(f);
        run.loaded = true;
        return;
      case RecordKind::Kept:
        // Each Kept record carries the whole set, so it replaces the one before; after a crash the
        // last settled set is still here.
        kept = pairsOf(f);
        haveKept = true;
        return;
      case RecordKind::End:
        run.code = std::atoi(first().c_str());
        ended = true;
        return;
      case RecordKind::Threw:
        threw = terminalSafe(first());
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

void takeRecords(RecordReader& reader, Follow& follow, platform::Worker& worker, std::string& errors,
                 const TextSink& say) {
  while (auto r = reader.next()) {
    follow.take(*r);
    if (r->kind != RecordKind::Says) continue;
    // What the worker wrote before it spoke is out first; it writes on once
    // its line is.
    forwardLines(errors, false);
    if (!r->fields.empty()) say(r->fields[0]);
    // Sent even when the record held no text: the worker's say() waits for this answer, up to its
    // time limit, before it goes on.
    worker.answer(recordLine(RecordKind::Said));
  }
}

}  // namespace

WorkerRun superviseWorker(const std::string& brief, RunFiles& files, const TextSink& say) {
  platform::Worker worker({kWorkerArgument}, brief);
  Follow follow(files);
  RecordReader reader;
  std::string link, errors;
  int passed = 0;
  bool forced = false;
  for (bool more = true; more;) {
    more = worker.read(link, errors, kLookMs);
    reader.feed(link);
    link.clear();
    takeRecords(reader, follow, worker, errors, say);
    forwardLines(errors, false);
    const int asked = stopRequests();
    if (!more || asked == passed) continue;
    // The first stop request is passed on for a loaded module to end its run; the second (asked 2,
    // passed 1) breaks off. Before the Baseline record has set loaded, the first already does.
    if (!follow.run.loaded || asked > 1) {
      forced = true;
      break;
    }
    worker.passStop(stopRequested());
    passed = asked;
  }
  const platform::ChildEnd end = worker.end();
  forwardLines(errors, true);

  WorkerRun run = follow.run;
  // Without a Kept record there is nothing to compare: an empty set would stand for settings never
  // reported.
  if (follow.haveKept) run.changes = changedSettings(follow.baseline, follow.kept);
  run.where = follow.where();
  run.how = howItEnded(end);
  using How = platform::ChildEnd::How;
  if (follow.ended) {
    run.end = WorkerRun::End::Finished;
    // What ended it after its run (a sanitizer's report) decides instead.
    if (end.how == How::Exited && static_cast<int>(end.code) != run.code) run.code = static_cast<int>(end.code);
    // A worker killed after its End record still counts as finished and keeps the code it
    // reported; the late end is only noted.
    if (end.how == How::Signal || end.how == How::Exception) run.afterEnd = run.how;
  } else if (!follow.threw.empty()) {
    // Tested before the plain ends, because a worker whose module threw exits with a status of its
    // own and would otherwise count as crashed.
    run.end = WorkerRun::End::Threw;
    run.how = "threw " + follow.threw;
  } else if (forced || end.how == How::Stopped || stopRequested()) {
    run.end = WorkerRun::End::Stopped;
  } else {
    run.end = WorkerRun::End::Crashed;
  }
  return run;
}

bool waitForRebuild(const std::filesystem::path& module, const std::string& name,
                    const std::optional<FileStamp>& crashed, const TextSink& say) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto now = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  bool changed = false;
  // The crashed file's stamp counts as already tried, so the same build is not started again. When
  // `crashed` is empty, the file as it stands counts as new once it has settled.
  ModuleWatcher watcher(
      {module, name, [&] { return crashed; }, [] { return false; }, [&] { changed = true; }, "starting a new worker"},
      now());
  while (!changed) {
    if (stopping()) return false;
    watcher.look(now(), say);
    std::this_thread::sleep_for(std::chrono::milliseconds(kLookMs));
  }
  return true;
}

}  // namespace sandbox
