// quarlen-sandbox: the stand-in host on the command line. It loads a plugin
// module exactly as the host does and plays a scripted match against it.
//
// stdout carries the host's console and nothing else; everything the sandbox
// says itself goes to stderr, each line beginning "sandbox: ".
//
// The match plays in a worker process (worker.cpp); this process checks the
// inputs, owns the trace and the kept settings, and reports the worker's
// end (supervisor.h).
#include <exception>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "app/inputs.h"
#include "app/options.h"
#include "app/say.h"
#include "app/views.h"
#include "app/worker_main.h"
#include "base/exit_status.h"
#include "base/lines.h"
#include "files/run_files.h"
#include "platform/platform.h"
#include "platform/stop.h"
#include "script/script.h"
#include "worker/brief.h"
#include "worker/supervisor.h"
#include "worker/trial_load.h"

namespace {

using namespace sandbox;

// Read and checked here, so that a bad script is refused before a worker
// starts; the worker is handed the text as read.
bool readAndCheckScript(const Options& opt, Brief& brief) {
  auto text = readScript(opt, brief.scriptName, say);
  if (!text) return false;
  try {
    parseScript(*text, brief.scriptName);
  } catch (const ScriptError& e) {
    say(e.what());
    return false;
  }
  brief.scriptText = std::move(*text);
  return true;
}

// [SECTION] The worker's end, as the run's status

// A worker that died in the module's code after its first load: what the
// module did, and where.
std::string faultLine(const WorkerRun& run) {
  if (run.end == WorkerRun::End::Threw) return "the module " + run.how + " at " + run.where;
  if (run.end == WorkerRun::End::Hung) return "the module hung: " + run.how;
  if (run.end == WorkerRun::End::LinkLost && !run.how.empty())
    return "the module broke the sandbox's link: " + run.how + ", at " + run.where;
  if (run.end == WorkerRun::End::LinkLost) return "the module closed the sandbox's link at " + run.where;
  return "the module crashed: its worker process " + run.how + " at " + run.where;
}

// Where the module's own code was running, as an exception there is said.
std::string loadCrashLine(const WorkerRun& run, const std::string& module) {
  return "cannot load module '" + module + "': its load in the worker process " + run.how +
         (run.inModule ? " at " + run.where : "");
}

int statusOf(const WorkerRun& run, const std::string& module) {
  using End = WorkerRun::End;
  const bool loading = !run.loaded && run.phase == Phase::FirstLoad;
  switch (run.end) {
    case End::Finished:
      if (run.afterEnd.empty()) return run.code;
      // At exit, after the unload: a thread the module left running, its
      // static teardown, or a sanitizer's verdict on the worker.
      say("the module crashed: its worker process " + run.afterEnd + " after the run ended, at " + run.where);
      return run.code != kExitDone ? run.code : kExitModuleCrashed;
    case End::Stopped:
      if (loading)
        say("cannot load module '" + module + "': its load in the worker process was cut short: the run is stopping");
      else if (run.loaded)
        say("the run was ended at once, at " + run.where + "; the settings of its last finished command are kept");
      return kExitDone;  // main() gives the signal's status
    case End::Threw:
      if (!run.loaded) {
        say("cannot load module '" + module + "': it " + run.how + " at " + run.where);
        return kExitLoadFailed;
      }
      break;
    case End::LinkLost:  // the module's fault, even in its first load
      break;
    case End::Hung:
      if (!run.loaded) {
        say("cannot load module '" + module + "': it hung: " + run.how);
        return kExitLoadFailed;
      }
      say(faultLine(run));
      // After the run's end, as with a crash there: the run's own failure first.
      return run.code != kExitDone ? run.code : kExitModuleCrashed;
    case End::Crashed:
      if (run.killed) {
        say("the worker process " + run.how + ", not by the module: perhaps the system ran out of memory; " +
            (run.loaded || loading ? "it was at " + run.where : "the module had not loaded yet"));
        return kExitWorkerKilled;
      }
      if (loading) {
        say(loadCrashLine(run, module));
        return kExitLoadFailed;
      }
      if (!run.loaded) {
        say("internal error: the worker process " + run.how + " before the module loaded");
        return kExitInternalError;
      }
      break;
  }
  say(faultLine(run));
  return kExitModuleCrashed;
}

// [SECTION] The run: check the inputs, open the outputs, follow the worker

int runSandbox(const Options& opt) {
  Brief brief{optionFields(opt), {}, {}, {}, {}, consoleLost(), {}};
  if (!readAndCheckScript(opt, brief)) return kExitBadInput;
  Views views(opt);
  if (auto bad = views.readInput(say)) return *bad;
  brief.guiInput = views.inputText();
  if (auto bad = views.checkOutputs(say)) return *bad;
  RunFiles files(say);
  if (auto bad = files.open(opt.config, opt.trace)) return *bad;
  brief.stored = files.storedValues();

  const NamedFile module = modulePath(opt);
  // Under --watch every worker starts from the settings kept when the
  // session began, so that one script gives one result on every build; the
  // file keeps what the last worker that loaded the module changed, as a
  // run without --watch would: the runs before it were played over.
  Settings changes, notKept;
  // The module file as a worker last tried it, loaded or refused: a window
  // may have reloaded other builds since the worker started.
  std::optional<FileStamp> tried;
  int code = kExitDone;
  for (bool first = true;; first = false) {
    WorkerRun run;
    try {
      run = superviseWorker(briefText(brief), hangBound(opt), files, say);
    } catch (const platform::Failure& e) {
      say(std::string("internal error: ") + e.what());
      code = kExitInternalError;
      break;
    }
    if (run.loaded) {
      changes = std::move(run.changes);
      notKept = std::move(run.refused);
    }
    if (run.tried) tried = run.lastTry;
    code = statusOf(run, module.given);
    // With --watch, a crash is one step of a plugin author's loop, and so is
    // a later build that cannot be loaded: the next build brings the window
    // back. The session's first build must load: a mistyped path ends it.
    // A crash or a hang in the unload at exit, or after the run's end, came
    // after the window was closed: the session ends.
    const bool crashed =
        code == kExitModuleCrashed && run.end != WorkerRun::End::Finished && run.phase != Phase::Unloading;
    const bool refused = code == kExitLoadFailed && !run.loaded && !first;
    if (!(crashed || refused) || !opt.watch || stopping()) break;
    if (crashed) brief.notes.push_back(faultLine(run));
    say(std::string("waiting for the module file to change (") + optionRow(&Options::watch).flag + ")");
    if (!waitForRebuild(module.path, module.given, tried, say)) break;
  }
  files.finish(changes, notKept, code);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == kTrialArgument) return runTrialChild(argc, argv);
  if (argc >= 2 && std::string(argv[1]) == kWorkerArgument) return runWorker();
  Options opt;
  // Before any file is opened: a closed stdout is a lost console, a closed
  // stdin reads nothing.
  const platform::StandardStreams closed = platform::prepareStandardStreams();
  opt.stdinClosed = closed.stdinClosed;
  if (closed.stdoutClosed) markConsoleLost();
  int code = kExitInternalError;
  try {
    if (auto stop = parseArgs(argc, argv, opt, say)) return *stop;
    watchStopSignals();
    code = runSandbox(opt);
  } catch (const std::exception& e) {
    say(std::string("internal error: ") + e.what());
  }
  // A signal decides the status, whatever it interrupted.
  if (const int sig = stopRequested()) return kExitSignalBase + sig;
  return code;
}
