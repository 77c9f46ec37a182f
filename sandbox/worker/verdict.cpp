#include "worker/verdict.h"

#include <span>
#include <string_view>
#include <utility>

#include "base/exit_status.h"

namespace sandbox {

namespace {

// A status of the row's own, or one of these.
constexpr int kTheRunsOwn = -1;        // the status the run ended with
constexpr int kTheRunsOrCrashed = -2;  // the run's own failure first, else the module's crash

struct EndingRow {
  Ending ending;
  int status;
  // The line, with {module}, {how}, {where}, {after} (afterEnd) and
  // {at where} (" at WHERE" when the module's code was running) put in;
  // empty: nothing is said.
  const char* line;
  bool moduleFault;
};

// The one table: every ending, its status and its line.
std::span<const EndingRow> endingTable() {
  static constexpr EndingRow kRows[] = {
      {Ending::Finished, kTheRunsOwn, "", false},
      {Ending::CrashedAfterRun, kTheRunsOrCrashed,
       "the module crashed: its worker process {after} after the run ended, at {where}", false},
      {Ending::StoppedInLoad, kExitDone,
       "cannot load module '{module}': its load in the worker process was cut short: the run is stopping", false},
      {Ending::Stopped, kExitDone,
       "the run was ended at once, at {where}; the settings of its last finished command are kept", false},
      {Ending::StoppedBeforeLoad, kExitDone, "", false},
      {Ending::ThrewInLoad, kExitLoadFailed, "cannot load module '{module}': it {how} at {where}", false},
      {Ending::Threw, kExitModuleCrashed, "the module {how} at {where}", true},
      {Ending::LinkClosed, kExitModuleCrashed, "the module closed the sandbox's link at {where}", true},
      {Ending::LinkBroken, kExitModuleCrashed, "the module broke the sandbox's link: {how}, at {where}", true},
      {Ending::HungInLoad, kExitLoadFailed, "cannot load module '{module}': it hung: {how}", false},
      {Ending::Hung, kTheRunsOrCrashed, "the module hung: {how}", true},
      {Ending::KilledAt, kExitWorkerKilled,
       "the worker process {how}, not by the module: perhaps the system ran out of memory; it was at {where}", false},
      {Ending::KilledBeforeLoad, kExitWorkerKilled,
       "the worker process {how}, not by the module: perhaps the system ran out of memory; the module had not "
       "loaded yet",
       false},
      {Ending::CrashedInLoad, kExitLoadFailed,
       "cannot load module '{module}': its load in the worker process {how}{at where}", false},
      {Ending::CrashedBeforeLoad, kExitInternalError,
       "internal error: the worker process {how} before the module loaded", false},
      {Ending::Crashed, kExitModuleCrashed, "the module crashed: its worker process {how} at {where}", true},
  };
  return kRows;
}

std::string filledIn(std::string_view form, const WorkerRun& run, const std::string& module) {
  // Where, when the module's own code was running: a crash in the system
  // loader's open has none to tell.
  const std::string atWhere = run.inModule ? " at " + run.where : "";
  const std::pair<std::string_view, const std::string*> fields[] = {{"{module}", &module},
                                                                    {"{how}", &run.how},
                                                                    {"{where}", &run.where},
                                                                    {"{after}", &run.afterEnd},
                                                                    {"{at where}", &atWhere}};
  // The form is read once: a module's words put in are never read as a mark.
  std::string out;
  while (!form.empty()) {
    bool put = false;
    for (const auto& [mark, text] : fields) {
      if (!form.starts_with(mark)) continue;
      out += *text;
      form.remove_prefix(mark.size());
      put = true;
      break;
    }
    if (!put) {
      out += form.front();
      form.remove_prefix(1);
    }
  }
  return out;
}

}  // namespace

Ending endingOf(const WorkerRun& run) {
  using End = WorkerRun::End;
  const bool loading = !run.loaded && run.phase == Phase::FirstLoad;
  switch (run.end) {
    case End::Finished:
      return run.afterEnd.empty() ? Ending::Finished : Ending::CrashedAfterRun;
    case End::Stopped:
      return loading ? Ending::StoppedInLoad : run.loaded ? Ending::Stopped : Ending::StoppedBeforeLoad;
    case End::Threw:
      return run.loaded ? Ending::Threw : Ending::ThrewInLoad;
    case End::LinkLost:  // the module's fault, even in its first load
      return run.how.empty() ? Ending::LinkClosed : Ending::LinkBroken;
    case End::Hung:
      return run.loaded ? Ending::Hung : Ending::HungInLoad;
    case End::Crashed:
      if (run.killed) return run.loaded || loading ? Ending::KilledAt : Ending::KilledBeforeLoad;
      if (loading) return Ending::CrashedInLoad;
      return run.loaded ? Ending::Crashed : Ending::CrashedBeforeLoad;
  }
  SANDBOX_INTERNAL_ERROR("a worker's run of no known end");
}

Verdict verdictOf(const WorkerRun& run, const std::string& module) {
  const Ending ending = endingOf(run);
  for (const auto& row : endingTable()) {
    if (row.ending != ending) continue;
    int status = row.status;
    if (status == kTheRunsOwn) status = run.code;
    if (status == kTheRunsOrCrashed) status = run.code != kExitDone ? run.code : kExitModuleCrashed;
    return {ending, status, *row.line ? filledIn(row.line, run, module) : std::string(), row.moduleFault};
  }
  SANDBOX_INTERNAL_ERROR("an ending the table lacks");
}

}  // namespace sandbox
