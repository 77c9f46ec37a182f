// The platform layer's files on Linux and other POSIX systems: new private
// files and folders, what a file is, and the locked replace of a file.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "platform/neutral.h"
#include "platform/platform.h"
#include "platform/spawn_posix.h"

namespace sandbox::platform {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what, int err) { throw Failure(what, std::strerror(err)); }

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

// [SECTION] Files

std::optional<fs::path> newFile(const fs::path& dir, const std::string& stem, const std::string& ext) {
  std::string pattern = (dir / (stem + "XXXXXX" + ext)).string();
  const int fd = mkstemps(pattern.data(), static_cast<int>(ext.size()));
  if (fd < 0) return std::nullopt;
  close(fd);
  return fs::path(pattern);
}

std::optional<fs::path> newFolder(const fs::path& dir, const std::string& stem) {
  std::string pattern = (dir / (stem + "XXXXXX")).string();
  if (!mkdtemp(pattern.data())) return std::nullopt;
  return fs::path(pattern);
}

bool ownedByUser(const fs::path& file) {
  struct stat st {};
  return lstat(file.c_str(), &st) == 0 && st.st_uid == geteuid();
}

// A shared lock on a description of its own: it lasts as long as this
// process, or a child that inherited it, keeps the descriptor.
Hold::Hold(const fs::path& path) : fd_(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)) {
  if (fd_ >= 0 && flock(fd_, LOCK_SH) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

Hold::~Hold() {
  if (fd_ >= 0) close(fd_);
}

Hold::Hold(Hold&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Hold& Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

bool held(const fs::path& path) {
  const Fd probe{open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  return probe.fd >= 0 && flock(probe.fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

// The system keeps a loaded library's pages; its file may go at once.
bool loadedFileRemovable() { return true; }

// A read lease is refused (EAGAIN) while any process has the file open for
// writing; a file of another owner, or a file system without leases, cannot tell.
bool openForWriting(const fs::path& file) {
  const int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  const bool leased = fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
  const bool writer = !leased && errno == EAGAIN;
  if (leased) fcntl(fd, F_SETLEASE, F_UNLCK);
  close(fd);
  return writer;
}

namespace {

// Any kind but a regular file, as FileKind names it.
const char* kindName(mode_t mode) {
  return S_ISDIR(mode)    ? "a directory"
         : S_ISFIFO(mode) ? "a FIFO"
         : S_ISCHR(mode)  ? "a character device"
         : S_ISBLK(mode)  ? "a block device"
         : S_ISSOCK(mode) ? "a socket"
                          : "not a regular file";
}

}  // namespace

FileKind kindOf(const fs::path& file) {
  struct stat st {};
  if (stat(file.c_str(), &st) != 0)
    return errno == ENOENT ? FileKind{FileKind::Is::Missing, {}, {}}
                           : FileKind{FileKind::Is::Unknown, {}, std::strerror(errno)};
  if (S_ISREG(st.st_mode)) return {FileKind::Is::Regular, {}, {}};
  return {FileKind::Is::Other, kindName(st.st_mode), {}};
}

namespace {

std::string readAll(int fd, std::size_t maxBytes) {
  std::string text;
  // Sized once: a module is megabytes, and each step of growth copies it
  // all. A file already past the bound is refused unread.
  if (struct stat st{}; fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const auto size = static_cast<std::size_t>(st.st_size);
    if (size > maxBytes) throw Failure(longerThan(maxBytes));
    text.reserve(size);
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot read it", errno);
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > maxBytes) throw Failure(longerThan(maxBytes));  // it grew while read
  }
}

}  // namespace

std::string readFile(const fs::path& file, std::size_t maxBytes) {
  Fd fd{open(file.c_str(), O_RDONLY | O_CLOEXEC)};
  if (fd.fd < 0) fail("cannot read it", errno);
  return readAll(fd.fd, maxBytes);
}

// Through the very open the lock takes at the end of the run.
void checkWritable(const fs::path& file) {
  if (Fd writable{open(file.c_str(), O_RDWR | O_CLOEXEC)}; writable.fd < 0) fail("cannot write it", errno);
}

struct OutputFile::Open {
  int fd;
};

OutputFile::OutputFile() = default;

bool OutputFile::open(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) {
    reason_ = openFailure(errno, true);
    return false;
  }
  open_ = std::make_unique<Open>(Open{fd});
  return true;
}

bool OutputFile::write(std::string_view bytes) {
  if (!open_ || failed_) return false;
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(open_->fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      reason_ = std::strerror(n < 0 ? errno : EIO);
      failed_ = true;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool OutputFile::close() {
  if (!open_) return !failed_;
  if (::close(open_->fd) != 0 && !failed_) {
    reason_ = std::strerror(errno);
    failed_ = true;
  }
  open_.reset();
  return !failed_;
}

OutputFile::~OutputFile() { close(); }

// [SECTION] Replacing a file whole

namespace {

std::string directoryOf(const fs::path& file) {
  const fs::path dir = file.parent_path();
  return dir.empty() ? std::string(".") : dir.string();
}

// Temporary files beside the target carry the process that made them:
// ".NAME.PID.XXXXXX".
std::string tempPrefix(const fs::path& target) { return directoryOf(target) + "/." + target.filename().string() + "."; }

// The pid in the rest of a temporary file's name, "PID.XXXXXX".
std::optional<unsigned long> tempPid(std::string_view rest) {
  const std::size_t dot = rest.find('.');
  if (dot == 0 || dot == std::string::npos || rest.size() - dot - 1 != 6) return std::nullopt;
  if (rest.find_first_not_of("0123456789") != dot) return std::nullopt;
  const long pid = std::strtol(std::string(rest).c_str(), nullptr, 10);
  if (pid <= 0) return std::nullopt;
  return static_cast<unsigned long>(pid);
}

// A new file beside the target that nobody else can be using, removed again
// unless kept.
struct TempFile {
  std::string path;
  Fd fd;
  bool keep = false;
  explicit TempFile(const fs::path& target) {
    std::string pattern = tempPrefix(target) + std::to_string(getpid()) + ".XXXXXX";
    fd.fd = mkstemp(pattern.data());
    if (fd.fd < 0) fail("its directory takes no new file", errno);
    flock(fd.fd, LOCK_SH);  // see Hold
    path = pattern;
  }
  ~TempFile() {
    if (!keep) unlink(path.c_str());
  }
};

}  // namespace

void prepareReplace(const fs::path& target) {
  TempFile probe(target);
  removeStaleTemps(directoryOf(target), fs::path(tempPrefix(target)).filename().string(), tempPid);
}

namespace {

// An exclusive lock on `fd`, waited for at most kLockWaitSeconds past
// `since` and no longer once `stopping` says so: a run's end never hangs on
// another process.
void lockWithin(int fd, std::chrono::steady_clock::time_point since, const std::function<bool()>& stopping) {
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) fail("cannot lock it", errno);
    if (stopping()) throw Failure("cannot lock it", "the wait for another process's lock on it was stopped");
    if (std::chrono::steady_clock::now() - since >= std::chrono::seconds(kLockWaitSeconds))
      throw Failure("cannot lock it", "another process held its lock for " + std::to_string(kLockWaitSeconds) + " s");
    poll(nullptr, 0, kLookMs);
  }
}

}  // namespace

void replaceLocked(const fs::path& target, std::size_t maxBytes, const std::function<bool()>& stopping,
                   const std::function<std::string(const std::string&)>& merge) {
  const auto since = std::chrono::steady_clock::now();
  // Lock the file that is there now; a rename by another run replaces it, so
  // a lock taken on the old one is dropped and taken again.
  Fd lock;
  struct stat held {};
  for (;;) {
    // A FIFO or a device put in its place is not even opened if it can be
    // helped (an open may block, or act on a device); the open itself never
    // blocks, and what it opened is looked at before it is read.
    if (struct stat st{}; stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      throw NotRegular(kindName(st.st_mode));
    lock.fd = open(target.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (lock.fd < 0) fail("cannot open it", errno);
    if (fstat(lock.fd, &held) != 0) fail("cannot read its status", errno);
    if (!S_ISREG(held.st_mode)) throw NotRegular(kindName(held.st_mode));
    lockWithin(lock.fd, since, stopping);
    if (fstat(lock.fd, &held) != 0) fail("cannot read its status", errno);  // as it is under the lock
    struct stat now {};
    if (stat(target.c_str(), &now) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino) break;
    close(lock.fd);
    lock.fd = -1;
  }
  const std::string text = merge(readAll(lock.fd, maxBytes));

  TempFile temp(target);
  if (!posix::writeAll(temp.fd.fd, text)) fail("cannot write it", errno);
  if (fchmod(temp.fd.fd, held.st_mode & 07777) != 0) fail("cannot keep its permissions", errno);
  if (fchown(temp.fd.fd, held.st_uid, held.st_gid) != 0 && (held.st_uid != geteuid() || errno != EPERM))
    fail("cannot keep its owner", errno);
  if (fsync(temp.fd.fd) != 0) fail("cannot flush it to disk", errno);
  if (rename(temp.path.c_str(), target.c_str()) != 0) fail("cannot replace it", errno);
  temp.keep = true;
  Fd dirFd{open(directoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dirFd.fd >= 0) fsync(dirFd.fd);  // the rename itself, durable
}

}  // namespace sandbox::platform
