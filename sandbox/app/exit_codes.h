// quarlen-sandbox's exit statuses, as docs/sandbox.md lists them.
#pragma once

namespace sandbox {

enum ExitCode : int {
  kExitDone = 0,
  kExitLoadFailed = 1,     // the module could not be loaded
  kExitBadInput = 2,       // a bad command line, script or input file
  kExitExpectFailed = 3,   // an expect failed
  kExitOutputFailed = 4,   // an output (screenshot, settings file, trace) could not be written
  kExitInternalError = 5,  // the sandbox itself failed: a fault to report, not the user's
  kExitConsoleLost = 6,    // stdout, the host's console, could not be written (closed, a broken pipe, a full disk)
};
// A failure late in a run sets its status only when nothing failed before:
// the first failure is the one to act on.
inline void keepFirstFailure(int& code, int status) {
  if (code == kExitDone) code = status;
}

// Stopped by a signal: 128 + its number, as a shell reports it.
inline constexpr int kExitSignalBase = 128;

}  // namespace sandbox
