// Opening and writing a settings file on Windows: the same checks as on
// POSIX systems and the same write-then-rename, without a lock; temporary
// files of runs that are gone are removed the same way.
#include <windows.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "settings_file_internal.h"

namespace sandbox {

namespace fs = std::filesystem;

namespace {

// Temporary files beside the target carry the process that made them:
// "NAME.PID.tmp".
std::string tempPath(const std::string& target, DWORD pid) { return target + "." + std::to_string(pid) + ".tmp"; }

bool processGone(DWORD pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h) {
    const bool ended = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
    CloseHandle(h);
    return ended;
  }
  return GetLastError() == ERROR_INVALID_PARAMETER;  // no such process
}

// Removes the temporary files of runs whose process is gone (killed while
// writing); those of runs still going stay.
void removeStaleTemps(const std::string& target) {
  const fs::path file(target);
  const std::string prefix = file.filename().string() + ".", suffix = ".tmp";
  std::error_code ec;
  const fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() <= prefix.size() + suffix.size() || name.rfind(prefix, 0) != 0 || !name.ends_with(suffix)) continue;
    const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<DWORD>(std::stoull(digits));
    if (pid == GetCurrentProcessId() || !processGone(pid)) continue;
    fs::remove(entry.path(), ec);
  }
}

}  // namespace

SettingsFile SettingsFile::open(const std::string& path, const Warn& warn) {
  SettingsFile file;
  file.path_ = path;
  std::error_code ec;
  file.target_ = fs::is_symlink(path, ec) ? fs::canonical(path, ec).string() : fs::absolute(path, ec).string();
  if (ec) settingsFail(path, "cannot follow its symlink: " + ec.message());
  std::string text;
  const auto status = fs::status(file.target_, ec);
  if (fs::exists(status)) {
    if (!fs::is_regular_file(status)) settingsFail(path, "it is not a regular file, not a settings file");
    std::ifstream in(file.target_, std::ios::binary);
    if (!in) settingsFailErrno(path, "cannot read it", errno ? errno : EACCES);
    text.assign(std::istreambuf_iterator<char>(in), {});
    // Replaced at exit: a file that cannot be written is found out now, not after the match.
    const DWORD attributes = GetFileAttributesW(fs::path(file.target_).wstring().c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
      settingsFail(path, "cannot write it: it is read-only");
  }
  // The directory must take the temporary file that replaces it at exit.
  const std::string probe = tempPath(file.target_, GetCurrentProcessId());
  if (!std::ofstream(probe, std::ios::binary | std::ios::trunc)) settingsFail(path, "its directory takes no new file");
  fs::remove(probe, ec);
  removeStaleTemps(file.target_);
  file.parse(text, warn);
  return file;
}

void SettingsFile::update(const std::map<std::string, std::string>& changes) const {
  if (changes.empty()) return;
  SettingsFile current = open(path_, nullptr);
  const std::string text = current.merged(changes);
  const std::string temp = tempPath(target_, GetCurrentProcessId());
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
