// A module admitted as quarlen-sandbox admits every one: a private copy of
// its file, the header check, when asked a trial load first, then the
// library opened in this process.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "loader/module_copy.h"
#include "loader/module_loader.h"

namespace sandbox {

struct AdmittedModule {
  ModuleCopy copy;  // must outlive the plugin loaded from `library`
  ModuleLibrary library;
  std::optional<FileStamp> stamp;  // the module file's, as it was copied
};

// The whole load tried on the private copy before this process opens it:
// returns when it passed, throws LoadError (naming the module as `shownAs`)
// when not. The sandbox tries it in a child process (worker/trial_load.h)
// where a module already plays (a reload), so that a build that crashes
// leaves that one in place.
using TrialLoad = std::function<void(const std::filesystem::path& copy, const std::string& shownAs)>;

// Throws LoadError, naming the module as `shownAs`; nothing of it is left
// open or on disk then. An empty `trial`: none. `stamp` is the file's state
// as the caller took it just before, so that the caller can tell who
// follows the tries before the library is opened.
AdmittedModule admitModule(const std::filesystem::path& module, const std::string& shownAs, const TrialLoad& trial,
                           std::optional<FileStamp> stamp);

}  // namespace sandbox
