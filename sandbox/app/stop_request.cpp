#include "stop_request.h"

#include <csignal>

namespace sandbox {

namespace {
volatile std::sig_atomic_t requested = 0;
extern "C" void onStopSignal(int sig) { requested = sig; }
}  // namespace

void watchStopSignals() {
  std::signal(SIGINT, onStopSignal);
  std::signal(SIGTERM, onStopSignal);
}

int stopRequested() { return requested; }

}  // namespace sandbox
