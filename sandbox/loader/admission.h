// A module admitted as quarlen-sandbox admits every one: a private copy of
// its file, the header check, when asked the trial load in a child process,
// then the library opened in this process.
#pragma once

#include <filesystem>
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

// Whether the whole load is tried in a child process first: where a module
// already plays (a reload), so that a build that crashes leaves it in place.
enum class Trial { InChild, None };

// Throws LoadError, naming the module as `shownAs`; nothing of it is left
// open or on disk then.
AdmittedModule admitModule(const std::filesystem::path& module, const std::string& shownAs, Trial trial);

}  // namespace sandbox
