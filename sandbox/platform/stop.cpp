/*
 * Keeps the process-wide stop state: a signal handler only sets flags, which ordinary code polls
 * through the getters.
 */
#include "platform/stop.h"

#include <csignal>

#include "platform/platform.h"

namespace sandbox {

namespace {
volatile std::sig_atomic_t requested = 0;
volatile std::sig_atomic_t requests = 0;
bool lost = false;
extern "C" void onStopSignal(int sig) {
  // The first signal is kept: SIGINT, then SIGTERM still reports SIGINT, with requests at 2.
  if (!requested) requested = sig;
  requests = requests + 1;
}
}  // namespace

void watchStopSignals() { platform::watchStopSignals(onStopSignal); }

int stopRequested() { return requested; }
int stopRequests() { return requests; }

void markConsoleLost() { lost = true; }
bool consoleLost() { return lost; }

}  // namespace sandbox
