// Opening and writing a settings file on Windows: the same checks as on
// POSIX systems and the same write-then-rename, without a lock.
#include <windows.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "settings_file_internal.h"

namespace sandbox {

namespace fs = std::filesystem;

SettingsFile SettingsFile::open(const std::string& path, const Warn& warn) {
  SettingsFile file;
  file.path_ = path;
  std::error_code ec;
  file.target_ = fs::is_symlink(path, ec) ? fs::canonical(path, ec).string() : path;
  if (ec) settingsFail(path, "cannot follow its symlink: " + ec.message());
  std::string text;
  const auto status = fs::status(file.target_, ec);
  if (fs::exists(status)) {
    if (!fs::is_regular_file(status)) settingsFail(path, "it is not a regular file, not a settings file");
    std::ifstream in(file.target_, std::ios::binary);
    if (!in) settingsFailErrno(path, "cannot read it", errno ? errno : EACCES);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  file.parse(text, warn);
  return file;
}

void SettingsFile::update(const std::map<std::string, std::string>& changes) const {
  if (changes.empty()) return;
  SettingsFile current = open(path_, nullptr);
  const std::string text = current.merged(changes);
  const std::string temp = target_ + "." + std::to_string(GetCurrentProcessId()) + ".tmp";
  {
    std::ofstream f(temp, std::ios::binary | std::ios::trunc);
    f << text;
    f.flush();
    if (!f) settingsFail(path_, "cannot write '" + temp + "'");
  }
  if (!MoveFileExW(fs::path(temp).wstring().c_str(), fs::path(target_).wstring().c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    std::error_code ec;
    fs::remove(temp, ec);
    settingsFail(path_, "cannot replace it");
  }
}

}  // namespace sandbox
