#include "module_copy.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>
#include <utility>

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "module_loader.h"

namespace sandbox {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void refuse(const std::string& module, const std::string& why) { throw refused(module, why); }

// [SECTION] Platform: new files and folders of our own, runs that are gone

#if defined(_WIN32)
unsigned long ownPid() { return GetCurrentProcessId(); }

bool processGone(unsigned long pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h) {
    const bool ended = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
    CloseHandle(h);
    return ended;
  }
  return GetLastError() == ERROR_INVALID_PARAMETER;  // no such process
}

bool ours(const fs::path&) { return true; }

// STEM + n + EXT, made new (never an existing file), hidden.
std::optional<fs::path> newFile(const fs::path& dir, const std::string& stem, const std::string& ext) {
  for (unsigned n = 0; n < 10000; ++n) {
    fs::path candidate = dir / (stem + std::to_string(n) + ext);
    HANDLE h =
        CreateFileW(candidate.wstring().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      return candidate;
    }
    if (GetLastError() != ERROR_FILE_EXISTS) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<fs::path> newFolder(const fs::path& dir, const std::string& stem) {
  for (unsigned n = 0; n < 10000; ++n) {
    fs::path candidate = dir / (stem + std::to_string(n));
    if (CreateDirectoryW(candidate.wstring().c_str(), nullptr)) return candidate;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return std::nullopt;
  }
  return std::nullopt;
}

// A loaded DLL's file cannot be removed: it goes at unload.
constexpr bool kRemoveWhileLoaded = false;
#else
unsigned long ownPid() { return static_cast<unsigned long>(getpid()); }

bool processGone(unsigned long pid) { return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

// Only what this user made is cleaned up.
bool ours(const fs::path& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0 && st.st_uid == geteuid();
}

// STEM + six random characters + EXT, created exclusively, mode 0600.
std::optional<fs::path> newFile(const fs::path& dir, const std::string& stem, const std::string& ext) {
  std::string pattern = (dir / (stem + "XXXXXX" + ext)).string();
  const int fd = mkstemps(pattern.data(), static_cast<int>(ext.size()));
  if (fd < 0) return std::nullopt;
  close(fd);
  return fs::path(pattern);
}

// A folder only this user may enter, mode 0700.
std::optional<fs::path> newFolder(const fs::path& dir, const std::string& stem) {
  std::string pattern = (dir / (stem + "XXXXXX")).string();
  if (!mkdtemp(pattern.data())) return std::nullopt;
  return fs::path(pattern);
}

// The system keeps a loaded library's pages; its file may go at once.
constexpr bool kRemoveWhileLoaded = true;
#endif

// [SECTION] Names: each copy carries the process that made it

// ".NAME.quarlen-sandbox-PID-" beside the module; "quarlen-sandbox-PID-" for
// a private folder in the temporary folder.
const std::string kTag = "quarlen-sandbox-";
std::string besideStem(const fs::path& module) { return "." + module.stem().string() + "." + kTag; }

// The PID in "PREFIX" "PID-" "rest", or nothing. A PREFIX of "." stands
// for the copy of any module: ".NAME.quarlen-sandbox-".
std::optional<unsigned long> pidAfter(const std::string& name, const std::string& prefix) {
  std::size_t start = 0;
  if (prefix == ".") {
    const auto tag = name.find("." + kTag);
    if (name.rfind('.', 0) != 0 || tag == std::string::npos) return std::nullopt;
    start = tag + 1 + kTag.size();
  } else if (name.rfind(prefix, 0) == 0) {
    start = prefix.size();
  } else {
    return std::nullopt;
  }
  const std::string rest = name.substr(start);
  const auto dash = rest.find('-');
  if (dash == 0 || dash == std::string::npos || rest.find_first_not_of("0123456789") != dash) return std::nullopt;
  return std::strtoul(rest.c_str(), nullptr, 10);
}

// Removes the copies (files, or private folders) of runs whose process is
// gone, killed before they could remove their own; those of runs still
// going stay.
void removeStale(const fs::path& dir, const std::string& prefix) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const auto pid = pidAfter(entry.path().filename().string(), prefix);
    if (!pid || *pid == ownPid() || !processGone(*pid) || !ours(entry.path())) continue;
    fs::remove_all(entry.path(), ec);
  }
}

fs::path folderOf(const fs::path& module) {
  std::error_code ec;
  const fs::path dir = fs::absolute(module, ec).parent_path();
  return ec ? fs::path(".") : dir;
}

}  // namespace

// The copy goes beside the module, so that the folder's permissions and
// mount options and a RUNPATH of $ORIGIN are the module's own; where that
// folder takes no new file, into a folder of our own in the temporary folder.
ModuleCopy::ModuleCopy(const fs::path& module, const std::string& shownAs) {
  std::error_code ec;
  if (!fs::exists(module, ec)) refuse(shownAs, "no such file");
  if (!fs::is_regular_file(module, ec)) refuse(shownAs, "not a regular file");
  std::ifstream in(module, std::ios::binary);
  if (!in) refuse(shownAs, "cannot read it");
  const std::string bytes(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) refuse(shownAs, "cannot read it");

  const fs::path beside = folderOf(module);
  const std::string ext = module.extension().string();
  const std::string stem = besideStem(module) + std::to_string(ownPid()) + "-";
  removeStale(beside, ".");
  if (auto file = newFile(beside, stem, ext)) {
    path_ = *file;
  } else {
    const fs::path temp = fs::temp_directory_path(ec);
    if (ec) refuse(shownAs, "its folder takes no new file for its private copy, and there is no temporary folder");
    removeStale(temp, kTag);
    auto folder = newFolder(temp, kTag + std::to_string(ownPid()) + "-");
    if (!folder) refuse(shownAs, "its folder takes no new file for its private copy, nor does " + temp.string());
    folder_ = *folder;
    path_ = *folder / module.filename();
  }
  std::ofstream out(path_, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    remove();
    refuse(shownAs, "cannot write its private copy");
  }
}

void ModuleCopy::remove() {
  std::error_code ec;
  if (!path_.empty()) fs::remove(path_, ec);
  if (!folder_.empty()) fs::remove(folder_, ec);
  path_.clear();
  folder_.clear();
}

void ModuleCopy::loaded() {
  if (kRemoveWhileLoaded) remove();
}

ModuleCopy::~ModuleCopy() { remove(); }

ModuleCopy::ModuleCopy(ModuleCopy&& other) noexcept
    : path_(std::exchange(other.path_, {})), folder_(std::exchange(other.folder_, {})) {}

ModuleCopy& ModuleCopy::operator=(ModuleCopy&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
    folder_ = std::exchange(other.folder_, {});
  }
  return *this;
}

}  // namespace sandbox
