#include "module_copy.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "module_loader.h"

namespace sandbox {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void refuse(const fs::path& module, const std::string& why) { throw refused(module.string(), why); }

// A new, empty file of our own in the temporary folder, with the module's
// extension (the system loader goes by it on Windows).
fs::path newTemporary(const fs::path& module) {
  std::error_code ec;
  const fs::path dir = fs::temp_directory_path(ec);
  if (ec) refuse(module, "no temporary folder for its private copy: " + ec.message());
#if defined(_WIN32)
  const std::string stem = "quarlen-sandbox-" + std::to_string(GetCurrentProcessId()) + "-";
  for (unsigned n = 0; n < 10000; ++n) {
    fs::path candidate = dir / (stem + std::to_string(n) + module.extension().string());
    HANDLE h = CreateFileW(candidate.wstring().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) continue;
    CloseHandle(h);
    return candidate;
  }
  refuse(module, "cannot make its private copy in " + dir.string());
#else
  std::string pattern = (dir / ("quarlen-sandbox-XXXXXX" + module.extension().string())).string();
  const int fd = mkstemps(pattern.data(), static_cast<int>(module.extension().string().size()));
  if (fd < 0) refuse(module, "cannot make its private copy in " + dir.string());
  close(fd);
  return pattern;
#endif
}

}  // namespace

ModuleCopy::ModuleCopy(const fs::path& module) {
  std::error_code ec;
  if (!fs::exists(module, ec)) refuse(module, "no such file");
  if (!fs::is_regular_file(module, ec)) refuse(module, "not a regular file");
  std::ifstream in(module, std::ios::binary);
  if (!in) refuse(module, "cannot read it");
  const std::string bytes(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) refuse(module, "cannot read it");
  path_ = newTemporary(module);
  std::ofstream out(path_, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    fs::remove(path_, ec);
    refuse(module, "cannot write its private copy " + path_.string());
  }
}

ModuleCopy::~ModuleCopy() {
  std::error_code ec;
  if (!path_.empty()) fs::remove(path_, ec);
}

ModuleCopy::ModuleCopy(ModuleCopy&& other) noexcept : path_(std::exchange(other.path_, {})) {}

ModuleCopy& ModuleCopy::operator=(ModuleCopy&& other) noexcept {
  if (this != &other) {
    std::error_code ec;
    if (!path_.empty()) fs::remove(path_, ec);
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

}  // namespace sandbox
