#include "settings_file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "script.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace sandbox {

namespace fs = std::filesystem;

namespace {

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

const char* const kHeader = "# Console variables kept by quarlen-sandbox between runs.\n";

[[noreturn]] void fail(const std::string& file, const std::string& what) {
  throw SettingsError("settings file '" + file + "': " + what);
}
[[noreturn]] void failErrno(const std::string& file, const std::string& what, int err) {
  fail(file, what + ": " + std::strerror(err));
}

#if !defined(_WIN32)

// [SECTION] POSIX: the file's kind, a lock that follows renames, durable writes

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
    if (ec) failErrno(path, "cannot follow the symlink '" + at + "'", ec.value());
    if (next.is_relative()) next = fs::path(at).parent_path() / next;
    at = next.string();
  }
  failErrno(path, "cannot follow its symlinks", ELOOP);
}

std::string readAll(int fd, const std::string& file) {
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failErrno(file, "cannot read it", errno);
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

void writeAll(int fd, const std::string& text, const std::string& file) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failErrno(file, "cannot write it", errno);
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

// A new file in `dir` that nobody else can be using, removed again unless
// kept.
struct TempFile {
  std::string path;
  Fd fd;
  bool keep = false;
  TempFile(const std::string& target, const std::string& named) {
    std::string pattern = directoryOf(target) + "/." + fs::path(target).filename().string() + ".XXXXXX";
    fd.fd = mkstemp(pattern.data());
    if (fd.fd < 0) failErrno(named, "its directory takes no new file", errno);
    path = pattern;
  }
  ~TempFile() {
    if (!keep) unlink(path.c_str());
  }
};

#endif

}  // namespace

// [SECTION] Reading

void SettingsFile::parse(const std::string& text, const Warn& warn) {
  lines_.clear();
  values_.clear();
  std::map<std::string, int> firstLine;
  std::set<std::string> reported;
  forEachLine(text, [&](int n, std::string_view view) {
    Line line{std::string(view), {}};
    std::vector<std::string> words;
    std::string problem;
    try {
      words = splitWords(line.text);
      if (words.size() == 1) problem = "a setting needs a name and a value";
      if (words.size() > 2) problem = "a setting is one name and one value (quote a value with blanks)";
      if (words.size() == 2 && (words[0].empty() || words[0].find_first_of(" \t\n") != std::string::npos))
        problem = "a setting's name is one word";
    } catch (const std::invalid_argument& e) {
      problem = e.what();
    }
    if (!problem.empty()) {
      if (warn) warn(path_ + ":" + std::to_string(n) + ": " + problem + "; line skipped, kept in the file");
    } else if (words.size() == 2) {
      line.name = words[0];
      auto [first, fresh] = firstLine.emplace(words[0], n);
      if (!fresh && warn && reported.insert(words[0]).second)
        warn(path_ + ":" + std::to_string(n) + ": '" + words[0] + "' is set again (first on line " +
             std::to_string(first->second) + "); the last line counts, both are kept");
      values_[words[0]] = words[1];
    }
    lines_.push_back(std::move(line));
  });
}

std::string SettingsFile::merged(const std::map<std::string, std::string>& changes) const {
  // Each changed name's counting line is rewritten; new names are appended.
  std::map<std::string, std::size_t> last;
  for (std::size_t i = 0; i < lines_.size(); ++i)
    if (!lines_[i].name.empty()) last[lines_[i].name] = i;
  std::string out = lines_.empty() ? kHeader : "";
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    const auto& line = lines_[i];
    auto change = line.name.empty() ? changes.end() : changes.find(line.name);
    if (change != changes.end() && last.at(line.name) == i)
      out += change->first + ' ' + quoted(change->second) + '\n';
    else
      out += line.text + '\n';
  }
  for (const auto& [name, value] : changes)
    if (!last.count(name)) out += name + ' ' + quoted(value) + '\n';
  return out;
}

#if !defined(_WIN32)

// [SECTION] POSIX

SettingsFile SettingsFile::open(const std::string& path, const Warn& warn) {
  SettingsFile file;
  file.path_ = path;
  file.target_ = resolveLinks(path);
  struct stat st;
  std::string text;
  if (stat(file.target_.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) fail(path, std::string("it is ") + kindOf(st.st_mode) + ", not a settings file");
    Fd fd{::open(file.target_.c_str(), O_RDONLY | O_CLOEXEC)};
    if (fd.fd < 0) failErrno(path, "cannot read it", errno);
    text = readAll(fd.fd, path);
  } else if (errno != ENOENT) {
    failErrno(path, "cannot use it", errno);
  }
  // The directory must take the temporary file that replaces it at exit.
  TempFile probe(file.target_, path);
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
    if (lock.fd < 0) failErrno(path_, "cannot open it", errno);
    while (flock(lock.fd, LOCK_EX) != 0)
      if (errno != EINTR) failErrno(path_, "cannot lock it", errno);
    struct stat now;
    if (fstat(lock.fd, &held) != 0) failErrno(path_, "cannot read its status", errno);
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
  if (fchmod(temp.fd.fd, held.st_mode & 07777) != 0) failErrno(path_, "cannot keep its permissions", errno);
  if (fchown(temp.fd.fd, held.st_uid, held.st_gid) != 0 && (held.st_uid != geteuid() || errno != EPERM))
    failErrno(path_, "cannot keep its owner", errno);
  if (fsync(temp.fd.fd) != 0) failErrno(path_, "cannot flush it to disk", errno);
  if (rename(temp.path.c_str(), target_.c_str()) != 0) failErrno(path_, "cannot replace it", errno);
  temp.keep = true;
  Fd dirFd{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dirFd.fd >= 0) fsync(dirFd.fd);  // the rename itself, durable
}

#else

// [SECTION] Windows: the same checks and write-then-rename, without a lock

SettingsFile SettingsFile::open(const std::string& path, const Warn& warn) {
  SettingsFile file;
  file.path_ = path;
  std::error_code ec;
  file.target_ = fs::is_symlink(path, ec) ? fs::canonical(path, ec).string() : path;
  if (ec) fail(path, "cannot follow its symlink: " + ec.message());
  std::string text;
  const auto status = fs::status(file.target_, ec);
  if (fs::exists(status)) {
    if (!fs::is_regular_file(status)) fail(path, "it is not a regular file, not a settings file");
    std::ifstream in(file.target_, std::ios::binary);
    if (!in) failErrno(path, "cannot read it", errno ? errno : EACCES);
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
    if (!f) fail(path_, "cannot write '" + temp + "'");
  }
  if (!MoveFileExW(fs::path(temp).wstring().c_str(), fs::path(target_).wstring().c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    std::error_code ec;
    fs::remove(temp, ec);
    fail(path_, "cannot replace it");
  }
}

#endif

}  // namespace sandbox
