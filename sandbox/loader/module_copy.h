// A private copy of a module file, which the sandbox loads instead of the
// file a build writes to: a rebuild, even a `cp` over the file in place,
// never changes pages the running module is mapped from (and on Windows the
// build may overwrite the DLL while it is loaded). It lies beside the module
// under a hidden name (".NAME.quarlen-sandbox-PID-XXXXXX.EXT", mode 0600), so
// that libraries the module finds through $ORIGIN are its own.
#pragma once

#include <filesystem>
#include <string>

#include "platform/platform.h"

namespace sandbox {

class ModuleCopy {
 public:
  // Copies `module` to a new file beside it, or, where its folder takes no
  // new file, into a new private folder (0700) in the temporary folder;
  // first removes the copies of runs whose process is gone (and which no
  // process holds: platform::Hold). Throws
  // LoadError when it cannot be read or copied. Messages name it as
  // `shownAs`; the sandbox hands `module` absolute (app/options.h).
  ModuleCopy(const std::filesystem::path& module, const std::string& shownAs);
  ~ModuleCopy();  // removes the copy, if still there
  ModuleCopy(ModuleCopy&& other) noexcept;
  ModuleCopy& operator=(ModuleCopy&& other) noexcept;
  ModuleCopy(const ModuleCopy&) = delete;
  ModuleCopy& operator=(const ModuleCopy&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The system has the copy loaded: where a loaded file may go (Linux), it
  // goes now, so that not even a killed run leaves it behind.
  void loaded();

 private:
  void remove();
  std::filesystem::path path_;
  std::filesystem::path folder_;  // the private folder holding it, if any
  platform::Hold hold_;           // on the folder, or else the copy, until it goes
};

}  // namespace sandbox
