/*
 * Records a stop signal's number for the rest of the program to poll, and keeps a separate flag
 * for a lost console; nothing here ends the run itself.
 */
#include "stop_request.h"

#include <csignal>
#include <initializer_list>

namespace sandbox {

namespace {
// The handler may interrupt any code, so it only stores into this type; a later signal overwrites
// an earlier one.
volatile std::sig_atomic_t requested = 0;
bool lost = false;
extern "C" void onStopSignal(int sig) { requested = sig; }
}  // namespace

#if defined(_WIN32)

void watchStopSignals() {
  std::signal(SIGINT, onStopSignal);
  std::signal(SIGTERM, onStopSignal);
}

#else

void watchStopSignals() {
  struct sigaction stop {};
  stop.sa_handler = onStopSignal;
  sigemptyset(&stop.sa_mask);
  stop.sa_flags = 0;  // no SA_RESTART: a blocked open or read returns at once
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &stop, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  // Writing to a closed pipe then fails with EPIPE instead of killing the process.
  sigaction(SIGPIPE, &ignore, nullptr);
}

#endif

int stopRequested() { return requested; }

void markConsoleLost() { lost = true; }
bool consoleLost() { return lost; }

}  // namespace sandbox
