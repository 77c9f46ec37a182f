// Opening and writing a settings file on POSIX systems: the file's kind is
// checked before anything runs, the merge runs under an advisory lock that
// follows renames, and writes are flushed to disk before the rename.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "settings_file_internal.h"

namespace sandbox {

namespace fs = std::filesystem;

namespace {

std::string directoryOf(const std::string& file) {
  const fs::path dir = fs::path(file).parent_path();
  return dir.empty() ? std::string(".") : dir.string();
}

const char* kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// The file a chain of symlinks leads to (the path itself when it is none).
std::string resolveLinks(const std::string& path) {
  std::string at = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    std::error_code ec;
    fs::path next = fs::read_symlink(at, ec);
    if (ec) settingsFailErrno(path, "cannot follow the symlink '" + at + "'", ec.value());
    if (next.is_relative()) next = fs::path(at).parent_path() / next;
    at = next.string();
  }
  settingsFailErrno(path, "cannot follow its symlinks", ELOOP);
}

std::string readAll(int fd, const std::string& file) {
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) settingsFailErrno(file, "cannot read it", errno);
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

void writeAll(int fd, const std::string& text, const std::string& file) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) settingsFailErrno(file, "cannot write it", errno);
    done += static_cast<std::size_t>(n);
  }
}

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Temporary files beside the target carry the process that made them:
// ".NAME.PID.XXXXXX".
std::string tempPrefix(const std::string& target) {
  return directoryOf(target) + "/." + fs::path(target).filename().string() + ".";
}

// Removes the temporary files of runs whose process is gone (killed while
// writing); those of runs still going stay.
void removeStaleTemps(const std::string& target) {
  const std::string prefix = fs::path(tempPrefix(target)).filename().string();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(directoryOf(target), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    const std::string rest = name.substr(prefix.size());  // PID.XXXXXX
    const std::size_t dot = rest.find('.');
    if (dot == 0 || dot == std::string::npos || rest.size() - dot - 1 != 6) continue;
    if (rest.find_first_not_of("0123456789") != dot) continue;
    const long pid = std::strtol(rest.c_str(), nullptr, 10);
    if (pid <= 0 || kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    fs::remove(entry.path(), ec);
  }
}

// A new file in `dir` that nobody else can be using, removed again unless
// kept.
struct TempFile {
  std::string path;
  Fd fd;
  bool keep = false;
  TempFile(const std::string& target, const std::string& named) {
    std::string pattern = tempPrefix(target) + std::to_string(getpid()) + ".XXXXXX";
    fd.fd = mkstemp(pattern.data());
    if (fd.fd < 0) settingsFailErrno(named, "its directory takes no new file", errno);
    path = pattern;
  }
  ~TempFile() {
    if (!keep) unlink(path.c_str());
  }
};

}  // namespace

SettingsFile SettingsFile::open(const std::string& path, const Warn& warn) {
  SettingsFile file;
  file.path_ = path;
  // Absolute: a module that changes directory cannot move where it is kept.
  const std::string resolved = resolveLinks(path);
  std::error_code ec;
  file.target_ = fs::absolute(resolved, ec).string();
  if (ec) file.target_ = resolved;
  struct stat st;
  std::string text;
  if (stat(file.target_.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) settingsFail(path, std::string("it is ") + kindOf(st.st_mode) + ", not a settings file");
    Fd fd{::open(file.target_.c_str(), O_RDONLY | O_CLOEXEC)};
    if (fd.fd < 0) settingsFailErrno(path, "cannot read it", errno);
    text = readAll(fd.fd, path);
    // Kept at exit through the lock's own open: found out now, not after the match.
    if (Fd writable{::open(file.target_.c_str(), O_RDWR | O_CLOEXEC)}; writable.fd < 0)
      settingsFailErrno(path, "cannot write it", errno);
  } else if (errno != ENOENT) {
    settingsFailErrno(path, "cannot use it", errno);
  }
  // The directory must take the temporary file that replaces it at exit.
  TempFile probe(file.target_, path);
  removeStaleTemps(file.target_);
  file.parse(text, warn);
  return file;
}

void SettingsFile::update(const std::map<std::string, std::string>& changes) const {
  if (changes.empty()) return;
  // Lock the file that is there now; a rename by another run replaces it, so
  // a lock taken on the old one is dropped and taken again.
  Fd lock;
  struct stat held;
  for (;;) {
    lock.fd = ::open(target_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock.fd < 0) settingsFailErrno(path_, "cannot open it", errno);
    while (flock(lock.fd, LOCK_EX) != 0)
      if (errno != EINTR) settingsFailErrno(path_, "cannot lock it", errno);
    struct stat now;
    if (fstat(lock.fd, &held) != 0) settingsFailErrno(path_, "cannot read its status", errno);
    if (stat(target_.c_str(), &now) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino) break;
    close(lock.fd);
    lock.fd = -1;
  }

  SettingsFile current;
  current.path_ = path_;
  current.parse(readAll(lock.fd, path_), nullptr);
  const std::string text = current.merged(changes);

  const std::string dir = directoryOf(target_);
  TempFile temp(target_, path_);
  writeAll(temp.fd.fd, text, path_);
  if (fchmod(temp.fd.fd, held.st_mode & 07777) != 0) settingsFailErrno(path_, "cannot keep its permissions", errno);
  if (fchown(temp.fd.fd, held.st_uid, held.st_gid) != 0 && (held.st_uid != geteuid() || errno != EPERM))
    settingsFailErrno(path_, "cannot keep its owner", errno);
  if (fsync(temp.fd.fd) != 0) settingsFailErrno(path_, "cannot flush it to disk", errno);
  if (rename(temp.path.c_str(), target_.c_str()) != 0) settingsFailErrno(path_, "cannot replace it", errno);
  temp.keep = true;
  Fd dirFd{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dirFd.fd >= 0) fsync(dirFd.fd);  // the rename itself, durable
}

}  // namespace sandbox
