/*
 * Pairs each exit status with the sentence that explains it, in one constant array handed out as a
 * read-only view. The rows ascend by code, from 0 to 8 and then the signal statuses 129, 130 and
 * 143. Nothing ties the array to the ExitCode enum, so a status added there needs its row added
 * here by hand.
 */
#include "base/exit_status.h"

namespace sandbox {

// A signal's row is kExitSignalBase plus its number: SIGINT is 128 + 2 = 130, which is also how
// runWorker() computes its status after a stop.
std::span<const ExitStatusRow> exitStatusTable() {
  // The signal numbers are the same on every platform the sandbox runs on.
  static constexpr ExitStatusRow kRows[] = {
      {.code = kExitDone, .meaning = "done"},
      {.code = kExitLoadFailed, .meaning = "the module could not be loaded"},
      {.code = kExitBadInput,
       .meaning = "a bad command line, script or input file (FILE:LINE: what is wrong), or --gui with no display"},
      {.code = kExitExpectFailed, .meaning = "an expect failed"},
      {.code = kExitOutputFailed, .meaning = "an output (screenshot, settings file, trace) could not be written"},
      {.code = kExitInternalError, .meaning = "an internal error of the sandbox itself (a fault to report)"},
      {.code = kExitConsoleLost, .meaning = "the console (stdout) could not be written"},
      {.code = kExitModuleCrashed,
       .meaning = "the module crashed or hung: it ended its worker process (a signal, an exception, an exit of its "
                  "own), broke its link, or a call into it did not return (--hang-after)"},
      {.code = kExitWorkerKilled,
       .meaning = "the worker process was killed from outside (SIGKILL: perhaps the system ran out of memory)"},
      {.code = kExitSignalBase + 1, .meaning = "stopped by SIGHUP (a closed terminal)"},
      {.code = kExitSignalBase + 2, .meaning = "stopped by SIGINT (Ctrl+C)"},
      {.code = kExitSignalBase + 15, .meaning = "stopped by SIGTERM"},
  };
  // The span only points at the rows; their static storage is what keeps it valid after the
  // return.
  return kRows;
}

}  // namespace sandbox
