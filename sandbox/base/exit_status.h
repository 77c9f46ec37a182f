// quarlen-sandbox's exit statuses: the one table that --help, the trial
// child and docs/sandbox.md (held to it by a test) read.
#pragma once

#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace sandbox {

enum ExitCode : int {
  kExitDone = 0,
  kExitLoadFailed = 1,     // the module could not be loaded
  kExitBadInput = 2,       // a bad command line, script or input file; --gui with no display
  kExitExpectFailed = 3,   // an expect failed
  kExitOutputFailed = 4,   // an output (screenshot, settings file, trace) could not be written
  kExitInternalError = 5,  // the sandbox itself failed: a fault to report, not the user's
  kExitConsoleLost = 6,    // stdout, the host's console, could not be written (closed, a broken pipe, a full disk)
  kExitModuleCrashed = 7,  // the module ended the worker process: a signal, an exception, an exit() of its own
  kExitWorkerKilled = 8,   // the worker process was killed from outside (SIGKILL), not by the module
};

// Stopped by a signal: 128 + its number, as a shell reports it.
inline constexpr int kExitSignalBase = 128;

// A failure late in a run sets its status only when nothing failed before:
// the first failure is the one to act on.
inline void keepFirstFailure(int& code, int status) {
  if (code == kExitDone) code = status;
}

// A fault of the sandbox itself, never the user's: main() ends the run with
// kExitInternalError and this text, which names the place in the source.
class InternalError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};
[[noreturn]] inline void internalErrorAt(std::string_view file, int line, const std::string& what) {
  const auto room = file.rfind("sandbox/");
  if (room != std::string_view::npos) file.remove_prefix(room);
  throw InternalError(std::string(file) + ":" + std::to_string(line) + ": " + what);
}
#define SANDBOX_INTERNAL_ERROR(what) ::sandbox::internalErrorAt(__FILE__, __LINE__, (what))

// A row of the exit-status table; its text lives as long as the program.
struct ExitStatusRow {
  int code;
  const char* meaning;
};
// Every status the sandbox ends with, in order.
std::span<const ExitStatusRow> exitStatusTable();

}  // namespace sandbox
