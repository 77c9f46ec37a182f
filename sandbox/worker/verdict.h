// How a run's worker ended, as the sandbox reports it: the one table of a
// run's endings, each with its exit status and the form of its line.
// superviseWorker() gathers what happened (WorkerRun); this decides what it
// means. Used by the sandbox's one thread.
#pragma once

#include <string>

#include "worker/supervisor.h"

namespace sandbox {

// Every way a worker's run ends, as the table tells them apart.
enum class Ending {
  Finished,           // it played the run to its end
  CrashedAfterRun,    // ... and then died at exit (a thread left running, a static teardown)
  StoppedInLoad,      // a stop signal cut the module's first load short
  Stopped,            // a stop signal ended it at once, once the module had loaded
  StoppedBeforeLoad,  // a stop signal came before the module's first load
  ThrewInLoad,        // an exception left the module's code in its first load
  Threw,              // ... later
  LinkClosed,         // the module closed or replaced the worker's link
  LinkBroken,         // the module made the link non-blocking
  HungInLoad,         // the module's first load did not return within the call bound
  Hung,               // a later call, or the worker's end after its run, did not
  KilledAt,           // SIGKILL from outside, with where it was
  KilledBeforeLoad,   // ... before the module had begun to load
  CrashedInLoad,      // the module's first load ended the worker
  CrashedBeforeLoad,  // the worker died before the module loaded: the sandbox's own fault
  Crashed,            // the module ended the worker later
};

Ending endingOf(const WorkerRun& run);

struct Verdict {
  Ending ending;
  int status;        // the run's exit status; for a stop, kExitDone (main() gives the signal's)
  std::string line;  // what the sandbox says of it, or nothing
  // The module ended its worker in its code: under --watch a step of its
  // author's loop, shown in the next window.
  bool moduleFault;
};

// The verdict on `run`, its module named as `module`.
Verdict verdictOf(const WorkerRun& run, const std::string& module);

}  // namespace sandbox
