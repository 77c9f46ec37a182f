// What the platform parts of the probe share: the child is started and
// waited for by the platform's file, its end read here.
#pragma once

#include <filesystem>
#include <string>

namespace sandbox {

struct ProbeEnd {
  enum class How { Exited, Signal, Exception, Stopped, NotStarted } how = How::NotStarted;
  unsigned long code = 0;  // exit status, signal number or exception code
  std::string output;      // the last bytes the child wrote on stdout and stderr
  std::string why;         // NotStarted: the system's reason
};

// Starts this program in probe mode on `file` and waits for it to end, with
// no bound of time; a stop signal ends the wait (and the child).
ProbeEnd runProbeChild(const std::filesystem::path& file, const std::string& shownAs);

// Keeps the child's output bounded, its end kept.
void keepTail(std::string& output, const char* bytes, std::size_t count);

// The platform's name for a signal or an exception code, e.g.
// "SIGSEGV (Segmentation fault)" or "0xC0000005 (access violation)".
std::string signalName(unsigned long sig);
std::string exceptionName(unsigned long code);

// The child's own set-up: a crash ends it at once, with the platform's own
// report (no sanitizer's handler, no core file, no error dialog).
void prepareProbeChild();
// The child's two arguments after kProbeArgument, as the parent gave them.
bool probeArguments(int argc, char** argv, std::filesystem::path& file, std::string& shownAs);

}  // namespace sandbox
