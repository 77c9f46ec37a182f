#include "base/exit_status.h"

namespace sandbox {

std::span<const ExitStatusRow> exitStatusTable() {
  // The signal numbers are the same on every platform the sandbox runs on.
  static constexpr ExitStatusRow kRows[] = {
      {kExitDone, "done"},
      {kExitLoadFailed, "the module could not be loaded"},
      {kExitBadInput, "a bad command line, script or input file (FILE:LINE: what is wrong), or --gui with no display"},
      {kExitExpectFailed, "an expect failed"},
      {kExitOutputFailed, "an output (screenshot, settings file, trace) could not be written"},
      {kExitInternalError, "an internal error of the sandbox itself (a fault to report)"},
      {kExitConsoleLost, "the console (stdout) could not be written"},
      {kExitModuleCrashed,
       "the module crashed: it ended its worker process (a signal, an exception, an exit of its own)"},
      {kExitWorkerKilled, "the worker process was killed from outside (SIGKILL: perhaps the system ran out of memory)"},
      {kExitSignalBase + 1, "stopped by SIGHUP (a closed terminal)"},
      {kExitSignalBase + 2, "stopped by SIGINT (Ctrl+C)"},
      {kExitSignalBase + 15, "stopped by SIGTERM"},
  };
  return kRows;
}

}  // namespace sandbox
