#include "stop.h"

#include <csignal>

#include "platform.h"

namespace sandbox {

namespace {
volatile std::sig_atomic_t requested = 0;
bool lost = false;
extern "C" void onStopSignal(int sig) { requested = sig; }
}  // namespace

void watchStopSignals() { platform::watchStopSignals(onStopSignal); }

int stopRequested() { return requested; }

void markConsoleLost() { lost = true; }
bool consoleLost() { return lost; }

}  // namespace sandbox
