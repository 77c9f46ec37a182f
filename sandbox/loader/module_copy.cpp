#include "loader/module_copy.h"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <system_error>
#include <utility>

#include "loader/module_loader.h"
#include "platform/platform.h"

namespace sandbox {

namespace fs = std::filesystem;
using platform::ownPid;

namespace {

[[noreturn]] void refuse(const std::string& module, const std::string& why) { throw refused(module, why); }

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
    if (!pid || *pid == ownPid() || !platform::processGone(*pid) || !platform::ownedByUser(entry.path()) ||
        platform::held(entry.path()))
      continue;
    fs::remove_all(entry.path(), ec);
  }
}

fs::path folderOf(const fs::path& module) { return module.has_parent_path() ? module.parent_path() : fs::path("."); }

}  // namespace

// The copy goes beside the module, so that the folder's permissions and
// mount options and a RUNPATH of $ORIGIN are the module's own; where that
// folder takes no new file, into a folder of our own in the temporary folder.
ModuleCopy::ModuleCopy(const fs::path& module, const std::string& shownAs) {
  std::error_code ec;
  if (!fs::exists(module, ec)) refuse(shownAs, "no such file");
  if (!fs::is_regular_file(module, ec)) refuse(shownAs, "not a regular file");
  std::string bytes;
  try {
    bytes = platform::readFile(module);
  } catch (const platform::Failure&) {
    refuse(shownAs, "cannot read it");
  }

  const fs::path beside = folderOf(module);
  const std::string ext = module.extension().string();
  const std::string stem = besideStem(module) + std::to_string(ownPid()) + "-";
  removeStale(beside, ".");
  if (auto file = platform::newFile(beside, stem, ext)) {
    path_ = *file;
    hold_ = platform::Hold(path_);
  } else {
    const fs::path temp = fs::temp_directory_path(ec);
    if (ec) refuse(shownAs, "its folder takes no new file for its private copy, and there is no temporary folder");
    removeStale(temp, kTag);
    auto folder = platform::newFolder(temp, kTag + std::to_string(ownPid()) + "-");
    if (!folder) refuse(shownAs, "its folder takes no new file for its private copy, nor does " + temp.string());
    folder_ = *folder;
    hold_ = platform::Hold(folder_);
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
  hold_ = {};
}

void ModuleCopy::loaded() {
  if (platform::loadedFileRemovable()) remove();
}

ModuleCopy::~ModuleCopy() { remove(); }

ModuleCopy::ModuleCopy(ModuleCopy&& other) noexcept
    : path_(std::exchange(other.path_, {})), folder_(std::exchange(other.folder_, {})), hold_(std::move(other.hold_)) {}

ModuleCopy& ModuleCopy::operator=(ModuleCopy&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
    folder_ = std::exchange(other.folder_, {});
    hold_ = std::move(other.hold_);
  }
  return *this;
}

}  // namespace sandbox
