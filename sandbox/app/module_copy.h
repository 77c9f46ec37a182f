// A private copy of a module file, which the sandbox loads instead of the
// file a build writes to: a rebuild, even a `cp` over the file in place,
// never changes pages the running module is mapped from (and on Windows the
// build may overwrite the DLL while it is loaded).
#pragma once

#include <filesystem>
#include <string>

namespace sandbox {

class ModuleCopy {
 public:
  // Copies `module` to a new file in the system's temporary folder. Throws
  // LoadError naming `module` when it cannot be read or copied.
  explicit ModuleCopy(const std::filesystem::path& module);
  ~ModuleCopy();  // removes the copy
  ModuleCopy(ModuleCopy&& other) noexcept;
  ModuleCopy& operator=(ModuleCopy&& other) noexcept;
  ModuleCopy(const ModuleCopy&) = delete;
  ModuleCopy& operator=(const ModuleCopy&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace sandbox
