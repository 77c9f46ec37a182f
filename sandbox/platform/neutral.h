// What the platform files share that asks the system nothing of its own:
// rules each file would otherwise write again. Private to its room.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sandbox::platform {

// Appends a child's output to `output`, keeping its last 64 KiB
// (ChildEnd::output).
void keepTail(std::string& output, std::string_view bytes);

// Removes the temporary files in `dir` of runs whose process is gone
// (killed while writing); those of runs still going, this one's too, stay.
// A temporary file's name is `prefix` and a rest from which `pidIn` reads
// the process that made it, or nothing when it is no such name.
void removeStaleTemps(const std::filesystem::path& dir, const std::string& prefix,
                      const std::function<std::optional<unsigned long>(std::string_view rest)>& pidIn);

}  // namespace sandbox::platform
