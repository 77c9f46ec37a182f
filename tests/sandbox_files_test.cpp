// The kept-settings file as quarlen-sandbox's users meet it at the edges: a
// file too long to read, and, at the run's end, a file another process holds
// locked or has put something else in the place of. The run always ends, in
// one line that says what was not kept, and the file is left as it was.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "child_process.h"
#include "host_harness.h"

namespace {

namespace fs = std::filesystem;
using harness::Result;
using harness::slurp;
using harness::spawn;
using harness::spit;
using harness::waitUntil;

Result sandbox(std::vector<std::string> args, const std::string& input = "", const std::vector<std::string>& env = {}) {
  args.insert(args.begin(), SANDBOX);
  return harness::run(std::move(args), input, env);
}

bool holds(const std::string& file, const std::string& text) { return slurp(file).find(text) != std::string::npos; }

constexpr std::size_t kCap = std::size_t(16) << 20;  // as docs/sandbox.md says

// A settings file of `bytes` bytes: one long comment.
std::string longComment(std::size_t bytes) { return "#" + std::string(bytes - 2, 'x') + "\n"; }

// [SECTION] The cap, before the run

struct Length {
  const char* name;
  std::size_t bytes;
  int status;
};
void PrintTo(const Length& c, std::ostream* os) { *os << c.name; }
class SandboxSettingsLength : public ::testing::TestWithParam<Length> {};

TEST_P(SandboxSettingsLength, IsCheckedBeforeTheRun) {
  const Length& c = GetParam();
  const std::string file = testing::TempDir() + "long.cfg";
  spit(file, longComment(c.bytes));
  Result r = sandbox({"--config", file, "--script", "-"}, "set cool_distance 20\n");
  EXPECT_EQ(r.status, c.status);
  if (c.status == 0) {
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(slurp(file), longComment(c.bytes) + "cool_distance \"20\"\n");
  } else {
    EXPECT_EQ(r.err, "sandbox: settings file '" + file + "': it is longer than 16 MiB\n");
    EXPECT_EQ(r.out, "") << "nothing may run";
    EXPECT_EQ(fs::file_size(file), c.bytes) << "left as it was";
  }
}

const Length kLengths[] = {
    {"AtTheCap", kCap, 0},
    {"OneByteOver", kCap + 1, 2},
    {"FarOver", kCap * 8, 2},
};
INSTANTIATE_TEST_SUITE_P(SandboxSettings, SandboxSettingsLength, ::testing::ValuesIn(kLengths),
                         [](const ::testing::TestParamInfo<Length>& row) { return std::string(row.param.name); });

// [SECTION] The file at the run's end

// Whether `pid` has `file` open: at the run's end, only to keep the settings.
bool hasOpen(pid_t pid, const std::string& file) {
  std::error_code ec;
  const fs::path want = fs::canonical(file, ec);
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
    if (fs::read_symlink(fd.path(), ec) == want) return true;
  return false;
}

// What another process does to the file while the run, at its end, waits
// for the lock that process holds.
struct AtTheEnd {
  const char* name;
  std::function<void(const std::string& file, pid_t sandbox, int& lock)> act;
  int status;
  std::string err;   // after "sandbox: settings file 'FILE': ", "" for none
  mode_t left;       // what is in the file's place after the run (lstat)
  std::string text;  // the file's text then, for a regular file
};
void PrintTo(const AtTheEnd& c, std::ostream* os) { *os << c.name; }
class SandboxSettingsAtTheEnd : public ::testing::TestWithParam<AtTheEnd> {};

// The probe's variables, one with a name and a value that must reach the
// terminal escaped (a tab too: values are shown as names are).
const std::string kOdd = "odd\u202ename";
const std::string kScript = "set " + kOdd + " \"a\u202e\t\\\"b\"\nset probe_range 5\n";
const std::string kBefore = "cool_distance 40\n";
const std::string kNotKept =
    "; this run's changes are not kept: odd\\xe2\\x80\\xaename \"a\\xe2\\x80\\xae\\x09\\\"b\", probe_range \"5\"";

TEST_P(SandboxSettingsAtTheEnd, EndsTheRunAndLeavesTheFileAsItWas) {
  const AtTheEnd& c = GetParam();
  const std::string dir = testing::TempDir() + "end_" + c.name, file = dir + "/kept.cfg";
  fs::create_directories(dir);
  spit(file, kBefore);
  spit(dir + "/match.qsc", kScript);
  int lock = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  const std::string probe = FIXTURE_DIR "/probe_plugin" MODULE_SUFFIX;
  const pid_t pid = spawn({SANDBOX, "--module", probe, "--config", file, "--script", dir + "/match.qsc"}, dir + "/out",
                          dir + "/err", {"PROBE_CVAR=" + kOdd, "PROBE_MIN=0"});
  // Past the unload, the run opens the file only to keep its changes.
  ASSERT_TRUE(waitUntil([&] { return holds(dir + "/out", "Probe unloaded!\n") && hasOpen(pid, file); }))
      << slurp(dir + "/err");
  c.act(file, pid, lock);
  int status = 0;
  const bool ended = waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; });
  if (lock >= 0) close(lock);
  ASSERT_TRUE(ended) << "the run never ended";
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), c.status);
  EXPECT_EQ(slurp(dir + "/err"), c.err.empty() ? "" : "sandbox: settings file '" + file + "': " + c.err + "\n");
  struct stat st {};
  ASSERT_EQ(lstat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & S_IFMT, c.left);
  if (c.left == S_IFREG) {
    EXPECT_TRUE(slurp(file) == c.text) << "the file holds " << slurp(file).size() << " bytes";
  }
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(dir)) entries.push_back(e.path().filename().string());
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"err", "kept.cfg", "match.qsc", "out"})) << "no temporary file left";
}

void release(int& lock) {
  close(lock);
  lock = -1;
}

// Something else in the file's place, made beside it and renamed over it.
void putInPlace(const std::string& file, const std::function<void(const std::string&)>& make, int& lock) {
  const std::string other = file + ".other";
  make(other);
  ASSERT_EQ(rename(other.c_str(), file.c_str()), 0) << std::strerror(errno);
  release(lock);
}

// Through the folder's descriptor: a socket's path must be short.
void makeSocket(const std::string& path) {
  const fs::path at(path);
  const int dir = open(at.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  const std::string shortPath = "/proc/self/fd/" + std::to_string(dir) + "/" + at.filename().string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(shortPath.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, shortPath.c_str());
  const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  close(s);
  close(dir);
}

const AtTheEnd kAtTheEnd[] = {
    {"LockReleased", [](const std::string&, pid_t, int& lock) { release(lock); }, 0, "", S_IFREG,
     kBefore + kOdd + " \"a\u202e\t\\\"b\"\nprobe_range \"5\"\n"},
    {"StopSignal", [](const std::string&, pid_t pid, int&) { kill(pid, SIGTERM); }, 143,
     "cannot lock it: the wait for another process's lock on it was stopped" + kNotKept, S_IFREG, kBefore},
    {"LockHeldOn", [](const std::string&, pid_t, int&) {}, 4,
     "cannot lock it: another process held its lock for 10 s" + kNotKept, S_IFREG, kBefore},
    {"GrewPastTheCap",
     [](const std::string& file, pid_t, int& lock) {
       spit(file, kBefore + longComment(kCap));
       release(lock);
     },
     4, "it is longer than 16 MiB" + kNotKept, S_IFREG, kBefore + longComment(kCap)},
    {"Fifo",
     [](const std::string& file, pid_t, int& lock) {
       putInPlace(
           file, [](const std::string& at) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); }, lock);
     },
     4, "it is a FIFO, not a settings file" + kNotKept, S_IFIFO, ""},
    {"Socket", [](const std::string& file, pid_t, int& lock) { putInPlace(file, makeSocket, lock); }, 4,
     "it is a socket, not a settings file" + kNotKept, S_IFSOCK, ""},
    {"Device",
     [](const std::string& file, pid_t, int& lock) {
       putInPlace(
           file, [](const std::string& at) { fs::create_symlink("/dev/zero", at); }, lock);
     },
     4, "it is a character device, not a settings file" + kNotKept, S_IFLNK, ""},
};
INSTANTIATE_TEST_SUITE_P(SandboxSettings, SandboxSettingsAtTheEnd, ::testing::ValuesIn(kAtTheEnd),
                         [](const ::testing::TestParamInfo<AtTheEnd>& row) { return std::string(row.param.name); });

}  // namespace
