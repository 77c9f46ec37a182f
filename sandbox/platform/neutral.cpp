// What the platform layer says the same way on every system.
#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <string>

#include "platform/neutral.h"
#include "platform/platform.h"

namespace sandbox::platform {

// Call only from inside a handler: a bare rethrow with no exception in flight ends the program
// through std::terminate.
std::string exceptionInFlight() {
  try {
    throw;
  } catch (const std::exception& e) {
    return typeName(typeid(e)) + " (\"" + e.what() + "\")";
  } catch (...) {
    const std::type_info* type = typeInFlight();
    return type ? typeName(*type) : "an exception of a type the system does not name";
  }
}

void keepTail(std::string& output, std::string_view bytes) {
  constexpr std::size_t kKeep = std::size_t(64) << 10;
  output.append(bytes);
  // Drops the oldest bytes beyond 64 KiB: 65546 bytes lose their first 10.
  if (output.size() > kKeep) output.erase(0, output.size() - kKeep);
}

void removeStaleTemps(const std::filesystem::path& dir, const std::string& prefix,
                      const std::function<std::optional<unsigned long>(std::string_view rest)>& pidIn) {
  std::error_code ec;
  // With ec given, an unreadable folder yields an empty loop, not an exception.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const auto pid = pidIn(std::string_view(name).substr(prefix.size()));
    // A file goes only if its name holds a pid, that process is another one and gone, and nobody
    // holds a lock on the file.
    if (!pid || *pid == ownPid() || !processGone(*pid) || held(entry.path())) continue;
    std::filesystem::remove(entry.path(), ec);
  }
}

std::string longerThan(std::size_t maxBytes) { return "it is longer than " + std::to_string(maxBytes >> 20) + " MiB"; }

std::string openFailure(int err, bool writing) {
  if (err == ENOENT) return writing ? "its folder does not exist" : "no such file";
  if (err == EISDIR) return "it is a directory";
  return std::strerror(err);
}

std::optional<std::string> cannotWrite(const std::filesystem::path& file) {
  const FileKind kind = kindOf(file);
  if (kind.is == FileKind::Is::Other) {
    // Matches the text kindOf() gives. Other special files are not opened, and nullopt here means
    // no objection.
    if (kind.kind == "a directory") return openFailure(EISDIR, true);
    return std::nullopt;
  }
  errno = 0;
  {
    // Append mode creates a missing file but leaves existing content alone.
    std::ofstream out(file, std::ios::binary | std::ios::app);
    if (!out) return openFailure(errno ? errno : EACCES, true);
  }
  std::error_code ec;
  // Removes the file the probe itself created, after the block has closed it.
  if (kind.is == FileKind::Is::Missing) std::filesystem::remove(file, ec);
  return std::nullopt;
}

}  // namespace sandbox::platform
