// Ctrl+C (SIGINT) and SIGTERM end a run the way the host ends at exit: the
// script or the live window stops at its next step, the module is unloaded,
// the settings are saved, and the sandbox exits with 128 + the signal.
#pragma once

namespace sandbox {

// From here on, SIGINT and SIGTERM only ask for the stop.
void watchStopSignals();
// The signal that asked for the stop, or 0.
int stopRequested();

}  // namespace sandbox
