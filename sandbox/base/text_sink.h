// Where a line of text goes: what the sandbox says, a warning about a line of
// a file, a console line, the module code the host is entering. One shape
// for all of them, so that any sink can be handed where another is taken.
#pragma once

#include <functional>
#include <string>

namespace sandbox {

using TextSink = std::function<void(const std::string&)>;

}  // namespace sandbox
