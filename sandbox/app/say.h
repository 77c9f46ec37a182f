// How quarlen-sandbox speaks for itself: on stderr, one "sandbox: " a line,
// even when a text brings its own line breaks; what came from a module or a
// script never reaches the terminal raw.
#pragma once

#include <functional>
#include <string>

#include "base/text_sink.h"

namespace sandbox {

void say(const std::string& text);

// The sandbox's own lines, "sandbox: " and made safe for a terminal, each
// written whole in one write.
std::string saidLines(const std::string& text);

// In the worker, what say() does instead of writing stderr itself: the
// supervisor writes its lines, in order with the console. Set once, before
// the run plays; called from the worker's one thread. Kept for the rest of
// the process: what it refers to must outlive every later say().
void sayThrough(TextSink route);

}  // namespace sandbox
