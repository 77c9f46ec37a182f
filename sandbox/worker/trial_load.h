// A rebuilt module tried in a child process before the worker swaps it in
// for the one that plays: a module that crashes in its static initialisers,
// in getPlugin or onLoad, or that the system loader chokes on, takes down
// only the child, and the module loaded until then stays.
#pragma once

#include <filesystem>
#include <string>

namespace sandbox {

// Runs the host's whole load and unload sequence on `file` in a child
// process (this program, started with kTrialArgument) against a fresh match,
// its console discarded. Returns when the child passed it; throws LoadError,
// naming the module as `shownAs`, with one line on what the child met or
// what happened to it (a refusal, a signal or exception, another exit
// status with the last line it wrote). A child that has not ended after
// `hangAfter` seconds (0: no bound) hung, and a stop signal ends it too.
void trialLoad(const std::filesystem::path& file, const std::string& shownAs, double hangAfter);

// The child's side: `quarlen-sandbox --probe-module FILE NAME`. Loads and
// unloads the module, writes its verdict on the link its parent gave it
// (an End record, records.h, as the worker ends), and returns the process's
// exit status. Not for people: the sandbox starts it.
inline constexpr const char* kTrialArgument = "--probe-module";
int runTrialChild(int argc, char** argv);

}  // namespace sandbox
