// quarlen-sandbox's command line, and where its text inputs come from.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace sandbox {

using Say = std::function<void(const std::string&)>;

struct Options {
  std::optional<std::string> module, script, config, trace, screenshot, guiInput;
  bool gui = false, watch = false;
  bool stdinClosed = false;  // the sandbox was started with no standard input
};

// The most a script or an input file may hold.
inline constexpr std::size_t kMaxInputBytes = 16u << 20;

// Fills `opt`; returns the exit status when the command line says to stop
// now (--help, --version, or a mistake, said through `say`).
std::optional<int> parseArgs(int argc, char** argv, Options& opt, const Say& say);

// The module --module names, or the Kelvora module beside the sandbox.
std::filesystem::path modulePath(const Options& opt);

// A whole input file, read up to kMaxInputBytes; nothing, having said why
// (naming `what`), when it cannot be read, is longer, or holds a NUL byte
// (refused at the first one, with its FILE:LINE). Nothing, silently, when a
// stop signal interrupted the read.
std::optional<std::string> readTextFile(const std::string& file, const std::string& what, const Say& say);

// The script's text and the name messages give it: the default match, stdin
// ("-") or a file.
std::optional<std::string> readScript(const Options& opt, std::string& name, const Say& say);

}  // namespace sandbox
