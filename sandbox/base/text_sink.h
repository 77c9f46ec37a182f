// Where a line of text goes: what the sandbox says, a warning about a line of
// a file, a console line, the module code the host is entering. One shape
// for all of them, so that any sink can be handed where another is taken.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace sandbox {

using TextSink = std::function<void(const std::string&)>;

// A module's code runs inside `run`: `entry` hears `what` as it goes in and
// an empty text as it comes back, even when it throws; `fault` hears of a
// throw first. Both are held for the call only: the caller's sinks must
// outlive it. `what` becomes a string only for a sink that hears it: a
// frame of the settings page costs no allocation of its own.
template <class Run>
void runEntered(const TextSink& entry, const std::function<void()>& fault, std::string_view what, Run&& run) {
  struct Back {
    const TextSink& sink;
    ~Back() {
      if (sink) sink({});
    }
  };
  if (entry) entry(std::string(what));
  const Back back{entry};
  try {
    run();
  } catch (...) {
    if (fault) fault();
    throw;
  }
}

}  // namespace sandbox
