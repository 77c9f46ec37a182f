// The platform layer's files on Windows: new private files and folders,
// what a file is, and the replace of a file.
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "platform/neutral.h"
#include "platform/platform.h"

namespace sandbox::platform {

namespace fs = std::filesystem;

// [SECTION] Files

// STEM + n + EXT, made new (never an existing file), hidden.
std::optional<fs::path> newFile(const fs::path& dir, const std::string& stem, const std::string& ext) {
  // CREATE_NEW tests and creates in one step, so two processes cannot both get the same name: with
  // stem "m" and ext ".dll", an existing m0.dll leads on to m1.dll. Only ERROR_FILE_EXISTS moves
  // to the next number; another error, such as a missing folder, ends the search. The caller gets
  // an empty file, already closed.
  for (unsigned n = 0; n < 10000; ++n) {
    std::string name = stem;
    name += std::to_string(n);
    name += ext;
    fs::path candidate = dir / name;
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

// CreateDirectoryW fails on a name already in use, so a returned folder was made by this very
// call.
std::optional<fs::path> newFolder(const fs::path& dir, const std::string& stem) {
  for (unsigned n = 0; n < 10000; ++n) {
    fs::path candidate = dir / (stem + std::to_string(n));
    if (CreateDirectoryW(candidate.wstring().c_str(), nullptr)) return candidate;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return std::nullopt;
  }
  return std::nullopt;
}

// No owner is looked up here: each file counts as the user's.
bool ownedByUser(const fs::path&) { return true; }

// Takes no lock and does not open the file; with held() answering false for every path,
// removeStaleTemps goes by the process id alone.
Hold::Hold(const fs::path&) {}
Hold::~Hold() = default;
Hold::Hold(Hold&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
Hold& Hold::operator=(Hold&& other) noexcept {
  fd_ = std::exchange(other.fd_, -1);
  return *this;
}
bool held(const fs::path&) { return false; }

// A loaded DLL's file cannot be removed: it goes at unload.
bool loadedFileRemovable() { return false; }

// A writer holds the file without FILE_SHARE_WRITE refused.
bool openForWriting(const fs::path& file) {
  HANDLE h = CreateFileW(file.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    // Closed at once, since this handle would itself keep writers out while open.
    CloseHandle(h);
    return false;
  }
  // A missing file or denied access fails with another code and counts as not open for writing.
  return GetLastError() == ERROR_SHARING_VIOLATION;
}

FileKind kindOf(const fs::path& file) {
  std::error_code ec;
  const auto status = fs::status(file, ec);
  // Tested before ec, which status() may set for a missing file too.
  if (status.type() == fs::file_type::not_found) return {FileKind::Is::Missing, {}, {}};
  if (ec) return {FileKind::Is::Unknown, {}, ec.message()};
  if (fs::is_regular_file(status)) return {FileKind::Is::Regular, {}, {}};
  return {FileKind::Is::Other, fs::is_directory(status) ? "a directory" : "not a regular file", {}};
}

std::string readFile(const fs::path& file, std::size_t maxBytes) {
  std::error_code ec;
  if (const auto size = fs::file_size(file, ec); !ec && size > maxBytes) throw Failure(longerThan(maxBytes));
  // Cleared so that a failed open cannot report an older error; EACCES stands in when the stream
  // sets none.
  errno = 0;
  std::ifstream in(file, std::ios::binary);
  if (!in) throw Failure("cannot read it", std::strerror(errno ? errno : EACCES));
  std::string text;
  char buf[65536];
  // Bounded as it is read too: the file may grow meanwhile.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    // The last, short read fails yet still delivers bytes, hence the gcount() test: 70000 bytes
    // arrive as 65536, then 4464, and the third read gives 0 and ends the loop.
    text.append(buf, static_cast<std::size_t>(in.gcount()));
    if (text.size() > maxBytes) throw Failure(longerThan(maxBytes));
  }
  if (in.bad()) throw Failure("cannot read it", std::strerror(errno ? errno : EIO));
  return text;
}

void checkWritable(const fs::path& file) {
  const DWORD attributes = GetFileAttributesW(file.wstring().c_str());
  // INVALID_FILE_ATTRIBUTES has all bits set, so without the first test a missing file would look
  // read-only. It passes instead, as replaceLocked can create it.
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
    throw Failure("cannot write it", "it is read-only");
}

namespace {

std::string systemReason(DWORD error) { return std::system_category().message(static_cast<int>(error)); }

}  // namespace

struct OutputFile::Open {
  HANDLE h;
};

OutputFile::OutputFile() = default;

// A handle made without inheritance: no process started later gets it.
bool OutputFile::open(const fs::path& file) {
  HANDLE h = CreateFileW(file.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // Saved first, because is_directory makes system calls that may overwrite it. The directory is
    // asked about separately since CreateFileW reports it as a plain access denial.
    const DWORD error = GetLastError();
    std::error_code ec;
    if (fs::is_directory(file, ec))
      reason_ = openFailure(EISDIR, true);
    else if (error == ERROR_PATH_NOT_FOUND)
      reason_ = openFailure(ENOENT, true);
    else
      reason_ = systemReason(error);
    return false;
  }
  open_ = std::make_unique<Open>(Open{h});
  return true;
}

bool OutputFile::write(std::string_view bytes) {
  // After one failure every later write is refused, so reason_ keeps the first cause.
  if (!open_ || failed_) return false;
  for (std::size_t done = 0; done < bytes.size();) {
    // WriteFile counts in a DWORD, so large data goes in pieces of at most 1 GiB: 2.5 GiB takes at
    // least three calls.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD written = 0;
    // Zero bytes written counts as failure; otherwise the loop would never advance.
    if (!WriteFile(open_->h, bytes.data() + done, chunk, &written, nullptr) || written == 0) {
      reason_ = systemReason(GetLastError());
      failed_ = true;
      return false;
    }
    done += written;
  }
  return true;
}

bool OutputFile::close() {
  // A second call closes nothing and repeats the outcome, so the destructor may follow an explicit
  // close().
  if (!open_) return !failed_;
  if (!CloseHandle(open_->h) && !failed_) {
    reason_ = systemReason(GetLastError());
    failed_ = true;
  }
  open_.reset();
  return !failed_;
}

// The result is lost here; a caller who needs to know whether the data got out calls close()
// first.
OutputFile::~OutputFile() { close(); }

// [SECTION] Replacing a file whole

namespace {

// Temporary files beside the target carry the process that made them:
// "NAME.PID.tmp".
fs::path tempPath(const fs::path& target, unsigned long pid) {
  // For target "a.txt" and pid 812 this gives "a.txt.812.tmp", in the same folder, so the final
  // move is a rename within one volume.
  return target.string() + "." + std::to_string(pid) + ".tmp";
}

// The pid in the rest of a temporary file's name, "PID.tmp".
std::optional<unsigned long> tempPid(std::string_view rest) {
  constexpr std::string_view kSuffix = ".tmp";
  // Longer than the suffix, so at least one character is left for the pid.
  if (rest.size() <= kSuffix.size() || !rest.ends_with(kSuffix)) return std::nullopt;
  const std::string digits(rest.substr(0, rest.size() - kSuffix.size()));
  // Ten digits hold any 32-bit pid and keep stoull from throwing on overflow.
  if (digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return static_cast<unsigned long>(std::stoull(digits));
}

}  // namespace

void prepareReplace(const fs::path& target) {
  const fs::path probe = tempPath(target, ownPid());
  // The stream is a temporary, closed at the end of this statement; an open file could not be
  // removed below.
  if (!std::ofstream(probe, std::ios::binary | std::ios::trunc)) throw Failure("its directory takes no new file");
  std::error_code ec;
  fs::remove(probe, ec);
  removeStaleTemps(target.has_parent_path() ? target.parent_path() : fs::path("."), target.filename().string() + ".",
                   tempPid);
}

// No lock to wait for, so nothing for `stopping` to end.
void replaceLocked(const fs::path& target, std::size_t maxBytes, const std::function<bool()>&,
                   const std::function<std::string(const std::string&)>& merge) {
  const FileKind kind = kindOf(target);
  if (kind.is == FileKind::Is::Other) throw NotRegular(kind.kind);
  std::error_code ec;
  // A missing target merges as empty text and is created by the move. If reading or merging
  // throws, nothing has been written yet.
  const std::string text = merge(kind.is == FileKind::Is::Missing ? std::string() : readFile(target, maxBytes));
  const fs::path temp = tempPath(target, ownPid());
  {
    // The block closes the stream before the move, which an open handle would block. The flush
    // brings buffered write errors out before the state is checked.
    std::ofstream f(temp, std::ios::binary | std::ios::trunc);
    f << text;
    f.flush();
    if (!f) throw Failure("cannot write '" + temp.string() + "'");
  }
  // The target keeps its old content up to this call, which returns only once the move has reached
  // the disk.
  if (!MoveFileExW(temp.wstring().c_str(), target.wstring().c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    fs::remove(temp, ec);
    throw Failure("cannot replace it");
  }
}

}  // namespace sandbox::platform
