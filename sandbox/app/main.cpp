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
#include "worker/verdict.h"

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
    const Verdict verdict = verdictOf(run, module.given);
    if (!verdict.line.empty()) say(verdict.line);
    code = verdict.status;
    // With --watch, a crash is one step of a plugin author's loop, and so is
    // a later build that cannot be loaded: the next build brings the window
    // back. The session's first build must load: a mistyped path ends it.
    // A crash or a hang in the unload at exit, or after the run's end, came
    // after the window was closed: the session ends.
    const bool crashed = verdict.moduleFault && run.phase != Phase::Unloading;
    const bool refused = code == kExitLoadFailed && !run.loaded && !first;
    if (!(crashed || refused) || !opt.watch || stopping()) break;
    if (crashed) brief.notes.push_back(verdict.line);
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
