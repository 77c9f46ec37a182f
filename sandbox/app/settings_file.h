// Console variables kept between runs, as the host keeps them: read before
// the plugin registers its variables, written back at exit.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace sandbox {

// One `NAME VALUE` a line (either may be double-quoted); '#' comments.
struct SettingsFile {
  std::string path;
  std::map<std::string, std::string> values;
  // Lines that could not be read: reported, skipped, and written back as
  // they were so that nothing is lost.
  std::vector<std::string> unreadable;

  // A missing file is an empty one. Each unreadable line is reported through
  // `warn` as "FILE:LINE: ...".
  static SettingsFile read(const std::string& path, const std::function<void(const std::string&)>& warn);
  // Write-then-rename: a crash leaves the old file or the new one, never half.
  // Throws std::runtime_error naming the file.
  void write() const;
};

}  // namespace sandbox
