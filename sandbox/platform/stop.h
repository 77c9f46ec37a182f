// Ctrl+C (SIGINT), SIGTERM and SIGHUP (a closed terminal) end a run the way
// the host ends at exit: the script or the live window stops at its next
// step, the module is unloaded, the settings are saved, and the sandbox exits
// with 128 + the signal. A console (stdout) that can no longer be written,
// a closed pipe or a full disk, ends the run the same way, with status 6.
#pragma once

namespace sandbox {

// From here on, those signals only ask for the stop, and interrupt a
// blocking open or read (a FIFO with no writer, a terminal); SIGPIPE is
// ignored, so that a closed stdout is a failed write.
void watchStopSignals();
// The signal that asked for the stop, or 0.
int stopRequested();
// How many stop signals have come: a second one asks for the stop at once.
int stopRequests();

// The console could not be written: the run ends at its next step.
void markConsoleLost();
bool consoleLost();

// Whether the run is to end now, for either reason.
inline bool stopping() { return stopRequested() != 0 || consoleLost(); }

}  // namespace sandbox
