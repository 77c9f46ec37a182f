// What the settings file's platform halves share. Private to settings_file*.cpp.
#pragma once

#include <string>

#include "settings_file.h"

namespace sandbox {

// Throw SettingsError naming the file (and the system's reason for `err`).
[[noreturn]] void settingsFail(const std::string& file, const std::string& what);
[[noreturn]] void settingsFailErrno(const std::string& file, const std::string& what, int err);

}  // namespace sandbox
