// The run's text inputs: the script (a file, stdin or the default match)
// and the live window's input file.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "app/options.h"
#include "base/text_sink.h"

namespace sandbox {

// The most a script or an input file may hold.
inline constexpr std::size_t kMaxInputBytes = 16u << 20;

// What a text input is, as messages name it.
struct InputKind {
  const char* role;  // "script", as "cannot read script 'FILE': ..." names it
  const char* a;     // "a script"
};
inline constexpr InputKind kScriptInput{"script", "a script"};
inline constexpr InputKind kGuiInput{"gui input", "a gui input"};

// A whole input file, read up to kMaxInputBytes; nothing, having said why,
// when it cannot be read, is longer, or holds a NUL byte (refused at the
// first one, with its FILE:LINE). Nothing, silently, when a stop signal
// interrupted the read.
std::optional<std::string> readTextFile(const std::string& file, const InputKind& kind, const TextSink& say);

// The script's text and the name messages give it: the default match, stdin
// ("-") or a file.
std::optional<std::string> readScript(const Options& opt, std::string& name, const TextSink& say);

}  // namespace sandbox
