// The sandbox's side of a run: the match plays in a worker process (this
// program again, with kWorkerArgument), which a crash, an exit() or a stray
// thread of the module can end without taking the sandbox down. The sandbox
// owns the trace file and the kept settings; the worker streams to it, as
// they happen, each trace line, the command playing, the module's code
// running and the last SDK call, and the kept settings after each finished
// command, so that when it dies the sandbox says what happened and where,
// writes the trace up to that point and keeps the settings of the commands
// that finished.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/text_sink.h"
#include "files/run_files.h"
#include "loader/module_loader.h"
#include "worker/records.h"

namespace sandbox {

// The worker's first argument. Not for people: the sandbox starts it.
inline constexpr const char* kWorkerArgument = "--worker";
// What the worker plays while its module first loads, as WorkerRun::where
// begins then (its phase: Phase::FirstLoad).
inline constexpr const char* kFirstLoad = "the module's first load";

struct WorkerRun {
  enum class End {
    Finished,  // it played the run to its end
    Crashed,   // it died without an end of its own: a signal, an exception, the module's exit()
    Stopped,   // a stop signal ended it at once
    Threw,     // an exception left the module's code, and the worker ended there
    LinkLost,  // the module closed or broke the worker's link to the sandbox: ended at once
    Hung,      // the module's code did not return within the call bound: ended there
  } end = End::Crashed;
  int code = 0;                   // Finished: the status it ended with
  bool loaded = false;            // its module's first load finished
  Phase phase = Phase::Starting;  // the part of the run it was in last
  std::string how;        // Crashed: "was killed by SIGSEGV (Segmentation fault)"; Threw: "threw TYPE (\"WHAT\")";
                          // LinkLost: how the module broke it, or empty when it closed it; Hung: "no return for
                          // 10 s from onLoad at the module's first load; its last SDK call: ..."
  bool killed = false;    // Crashed: by SIGKILL, from outside (ChildEnd::killed)
  std::string where;      // what it played last ("match.qsc:4 (kickoff)"), and in what code of the module
  bool inModule = false;  // the module's own code was running at its end (`where` says which)
  Settings changes;       // the kept variables it changed, as of its last finished command
  Settings refused;       // name -> why: changes no record could carry, not kept
  std::string afterEnd;   // Finished: how it died after its end, when a signal or an exception ended it
  // The module file as the worker last tried it (loaded or refused), when
  // it tried it at all: what a rebuild is told from.
  bool tried = false;
  std::optional<FileStamp> lastTry;
};

// Starts the worker with `brief` and follows it to its end: its trace lines
// go to `files`, its stderr to the sandbox's, each line made safe for a
// terminal. A stop signal is passed on while the module plays (the worker
// ends its run as at exit, said at once); during the module's first load,
// or at a second signal, it ends the worker at once. Module code that has
// not returned after `hangAfter` seconds (0: no bound), or a worker not
// ended that long after its run, is ended there. Nothing of the worker's
// process group is left when it returns. What the worker says goes through
// `say`, in order with its console. Throws platform::Failure when it cannot
// start.
WorkerRun superviseWorker(const std::string& brief, double hangAfter, RunFiles& files, const TextSink& say);

// With --watch, once a worker has ended without its window: waits until the
// module file has changed from `tried`, its state at the last try, and
// settled. False when the run is stopping first.
bool waitForRebuild(const std::filesystem::path& module, const std::string& name, const std::optional<FileStamp>& tried,
                    const TextSink& say);

}  // namespace sandbox
