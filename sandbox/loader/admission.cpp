/*
 * Copies the module first and runs every later step on that copy, so a rebuild meanwhile changes
 * nothing; a throw lets the copy's destructor delete it.
 */
#include "loader/admission.h"

#include <utility>

namespace sandbox {

AdmittedModule admitModule(const std::filesystem::path& module, const std::string& shownAs, const TrialLoad& trial,
                           std::optional<FileStamp> stamp) {
  ModuleCopy copy(module, shownAs);
  ModuleLibrary::check(copy.path(), shownAs);
  if (trial) trial(copy.path(), shownAs);
  auto library = ModuleLibrary::open(copy.path(), shownAs);
  copy.loaded();
  return {std::move(copy), std::move(library), stamp};
}

}  // namespace sandbox
