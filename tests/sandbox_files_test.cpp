// The kept-settings file as quarlen-sandbox's users meet it: kept as its
// user wrote it, merged by runs that share it, and at its edges: a file too
// long to read, and, at the run's end, a file another process holds locked
// or has put something else in the place of. The run always ends, in one
// line that says what was not kept, and the file is left as it was.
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
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "host_harness.h"
#include "sandbox_run.h"

namespace {

namespace fs = std::filesystem;
using cli::containerPrefix;
using cli::holds;
using cli::kMisbehave;
using cli::sandbox;
using harness::Result;
using harness::run;
using harness::slurp;
using harness::spawn;
using harness::spit;
using harness::waitUntil;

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

// [SECTION] Settings kept between runs

TEST(SandboxSettings, KeptBetweenRunsAndNothingLost) {
  const std::string dir = testing::TempDir() + "kept_" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  const std::string file = dir + "/real.cfg", link = dir + "/link.cfg";
  const std::string original =
      "# kept by hand\n\ncool_distance 40\njust_a_name\n\"unterminated\ncool_distance 45\nother_tool_value 7\n"
      "\"two words\" 7\nthree words here\n\"\" 3\n";
  spit(file, original);
  chmod(file.c_str(), 0640);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);  // someone else's file
  }
  std::filesystem::remove(link);
  std::filesystem::create_symlink("real.cfg", link);

  Result first =
      sandbox({"--config", link, "--script", "-"}, "expect cvar cool_distance 45\nset boost_setter_enabled 0\n");
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "sandbox: " + link + ":4: a setting needs a name and a value; line skipped, kept in the file\n" +
                           "sandbox: " + link + ":5: unterminated quoted text; line skipped, kept in the file\n" +
                           "sandbox: " + link +
                           ":6: 'cool_distance' is set again (first on line 3); the last line counts, both are kept\n" +
                           "sandbox: " + link + ":8: a setting's name is one word; line skipped, kept in the file\n" +
                           "sandbox: " + link +
                           ":9: a setting is one name and one value (quote a value with blanks); line skipped, kept in "
                           "the file\n" +
                           "sandbox: " + link + ":10: a setting's name is one word; line skipped, kept in the file\n");
  EXPECT_TRUE(std::filesystem::is_symlink(link)) << "a symlink stays a symlink";
  EXPECT_EQ(slurp(file), original + "boost_setter_enabled \"0\"\n") << "only the run's own change is added";
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(st.st_uid, 65534u) << "the owner stays";
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 2) << "no temporary file left";

  Result second = sandbox({"--config", link, "--script", "-"},
                          "expect cvar boost_setter_enabled 0\nset cool_distance 30\ncar Ava\n"
                          "expect log \"Boost setter disabled, skipping\"\n");
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(slurp(file),
            "# kept by hand\n\ncool_distance 40\njust_a_name\n\"unterminated\ncool_distance \"30\"\n"
            "other_tool_value 7\n\"two words\" 7\nthree words here\n\"\" 3\nboost_setter_enabled \"0\"\n")
      << "the counting line rewritten in place";
}

// Another user's file that the run may write but cannot give back to its
// owner (the run is no root's) is left as it was, and the run says so:
// never taken over.
// What the module changes as it unloads at exit is kept too, as the host
// writes its settings once its plugins are gone.
TEST(SandboxSettings, AChangeTheModuleMakesAsItUnloadsIsKept) {
  const std::string file = testing::TempDir() + "last_word_" + std::to_string(getpid()) + ".cfg";
  spit(file, "");
  Result r = sandbox({"--module", kMisbehave, "--config", file, "--script", "-"}, "set misbehave_value 7\n",
                     {"MISBEHAVE=lastword"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(slurp(file).ends_with("\nmisbehave_value \"9\"\n")) << slurp(file);
}

TEST(SandboxSettings, AnotherUsersFileItCannotGiveBackIsLeftAsItWas) {
  if (geteuid() != 0 || run({"setpriv", "--version"}).status != 0)
    GTEST_SKIP() << "needs root and setpriv, to run as another user";
  // The other user runs a copy of the sandbox, its SDK and module from a
  // folder it can enter, in the system's own temporary folder: a clone, and
  // the suite's TMPDIR in it, may sit where only its owner can (root's home
  // folder).
  std::string kit = std::string(P_tmpdir) + "/kelvora-other-user-XXXXXX";
  ASSERT_NE(mkdtemp(kit.data()), nullptr);
  struct Gone {
    std::string path;
    ~Gone() { std::filesystem::remove_all(path); }
  } gone{kit};
  ASSERT_EQ(chmod(kit.c_str(), 0755), 0);
  const std::filesystem::path bin = std::filesystem::path(SANDBOX).parent_path();
  for (const char* name : {"quarlen-sandbox", "pluginsdk.so", "Kelvora.so"})
    std::filesystem::copy_file(bin / name, std::filesystem::path(kit) / name);
  const std::string dir = kit + "/owned", tmp = kit + "/tmp";
  for (const auto& d : {dir, tmp}) {  // tmp: the run's user's, for its module's private copy
    std::filesystem::create_directories(d);
    ASSERT_EQ(chmod(d.c_str(), 0777), 0);
  }
  const std::string file = dir + "/kept.cfg";
  spit(file, "cool_distance 40\n");
  ASSERT_EQ(chmod(file.c_str(), 0666), 0);  // root's, and anyone may write it
  Result r = run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", kit + "/quarlen-sandbox", "--config",
                  file, "--script", "-"},
                 "set cool_distance 20\n", {"TMPDIR=" + tmp});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(
      r.err,
      "sandbox: settings file '" + file +
          "': cannot keep its owner: Operation not permitted; this run's changes are not kept: cool_distance \"20\"\n");
  EXPECT_EQ(slurp(file), "cool_distance 40\n");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "the owner stays";
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1) << "no temporary file left";
}

// A disk full at the run's end: the kept file stays whole, never replaced
// by a part of its new text, and the run says why. The disk is a small
// tmpfs in a mount namespace of the run's own, filled before it starts.
TEST(SandboxSettings, AFullDiskLeavesTheKeptFileWhole) {
  const std::string dir = testing::TempDir() + "full_" + std::to_string(getpid()), file = dir + "/kept.cfg";
  std::filesystem::create_directories(dir);
  auto inOwnDisk = [&](const std::string& then) {
    return run({"unshare", "--user", "--map-root-user", "--mount", "sh", "-c",
                "mount -t tmpfs -o size=16k none " + dir + " && " + then},
               "set cool_distance 20\n");
  };
  if (inOwnDisk("true").status != 0) GTEST_SKIP() << "no mount namespace can be made here";
  Result r =
      inOwnDisk("printf 'cool_distance 40\\n' >" + file + " && { head -c 1M /dev/zero >" + dir + "/fill 2>/dev/null; " +
                SANDBOX + " --config " + file + " --script - >/dev/null; s=$?; cat " + file + "; exit $s; }");
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err,
            "sandbox: settings file '" + file +
                "': cannot write it: No space left on device; this run's changes are not kept: cool_distance \"20\"\n");
  EXPECT_EQ(r.out, "cool_distance 40\n") << "the file as it was";
}

// A kept value holding the file's own escapes (a backslash, a quote) is
// written escaped and read back the same by the next run; so is every name
// a module gives that a line can hold.
TEST(SandboxSettings, NamesAndValuesFromAModuleAlwaysReadBack) {
  const std::string file = testing::TempDir() + "escapes_" + std::to_string(getpid()) + ".cfg";
  std::filesystem::remove(file);
  const std::string probe = FIXTURE_DIR "/probe_plugin" MODULE_SUFFIX;
  Result first =
      sandbox({"--module", probe, "--config", file, "--script", "-"}, "set probe_value \"a\\\\b\\\"c\\\\\"\n");
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(slurp(file).find("probe_value \"a\\\\b\\\"c\\\\\"\n"), std::string::npos) << slurp(file);
  Result second = sandbox({"--module", probe, "--config", file, "--script", "-"}, "show\n");
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.err, "sandbox: cvar probe_value a\\b\"c\\\n");

  // Names a module registers after its load, which no bare word holds (a
  // '#', a quote) or no line holds at all (a byte that is not UTF-8, a line
  // break; a value with one): the first are quoted, the others refused in
  // one line each, run after run, and the file always reads back.
  const std::string misbehave = FIXTURE_DIR "/misbehave_plugin" MODULE_SUFFIX;
  const std::string refused = "sandbox: settings file '" + file + "': ";
  std::filesystem::remove(file);
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    // 20,000 SDK calls in one hook, however long a busy machine takes: no call bound.
    Result named = ::run({SANDBOX, "--module", misbehave, "--config", file, "--script", "-", "--hang-after", "0"},
                         "set misbehave_value 7\nkickoff\n", {"MISBEHAVE=names"});
    EXPECT_EQ(named.status, 0);
    std::string notKept;
    for (const char* why : {"'bad\\xffname' is not kept: its name is not UTF-8 text",
                            "'evil\\x0aevil_line' is not kept: its name holds a blank or a control character",
                            "'misbehave_lines' is not kept: its value holds a line break or a NUL byte"})
      notKept.append(refused).append(why).append("\n");
    EXPECT_EQ(named.err, notKept);
    EXPECT_EQ(slurp(file),
              "# Console variables kept by quarlen-sandbox between runs.\n\"#x\" \"1\"\nmisbehave_value \"7\"\n"
              "\"quo\\\"te\" \"1\"\n");
    Result after =
        ::run({SANDBOX, "--module", misbehave, "--config", file, "--script", "-"}, "expect cvar misbehave_value 7\n");
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(after.err, "");
  }
}

// Settings that could not be kept are refused before the match, the file
// untouched: one that cannot be written (immutable, which even root cannot
// write), UTF-16 text, a line that is not UTF-8 outside its quoted value.
struct Unkeepable {
  const char* name;
  std::string text;
  bool immutable;
  std::string err;  // after "settings file 'FILE': "; "" for the line that is not UTF-8
};
void PrintTo(const Unkeepable& c, std::ostream* os) { *os << c.name; }
class SandboxUnkeepable : public ::testing::TestWithParam<Unkeepable> {};

TEST_P(SandboxUnkeepable, IsRefusedBeforeTheMatch) {
  const Unkeepable& c = GetParam();
  const std::string file = testing::TempDir() + "unkeepable_" + std::to_string(getpid()) + ".cfg";
  spit(file, c.text);
  if (c.immutable && std::system(("chattr +i " + file + " 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "chattr +i is not available here";
  Result r = sandbox({"--config", file, "--script", "-"}, "set cool_distance 30\n");
  std::system(("chattr -i " + file + " 2>/dev/null").c_str());
  const std::string why = !c.err.empty() ? "settings file '" + file + "': " + c.err
                                         : file + ":3: this line is not UTF-8 text; a settings file is UTF-8";
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "sandbox: " + why + "\n");
  EXPECT_EQ(r.out, "") << "refused before the module loads";
  EXPECT_EQ(slurp(file), c.text) << "left as it was";
}

const Unkeepable kUnkeepable[] = {
    {"Immutable", "cool_distance 40\n", true, "cannot write it: Operation not permitted"},
    {"Utf16",
     std::string("\xff\xfe"
                 "c\0o\0o\0l\0",
                 10),
     false, "it is UTF-16 text (its byte-order mark says so); a settings file is UTF-8"},
    {"NotUtf8",
     "cool_distance 40\nprobe_value \"\xff\"\ncool\xe9"
     "distance 41\n",
     false, ""},
    {"NotUtf8AfterAQuotedValue", "cool_distance 40\nprobe_value \"\xff\"\nprobe_value \"odd\" \xe9\n", false, ""},
};
INSTANTIATE_TEST_SUITE_P(SandboxSettings, SandboxUnkeepable, ::testing::ValuesIn(kUnkeepable),
                         [](const ::testing::TestParamInfo<Unkeepable>& row) { return std::string(row.param.name); });

// A file keeps its own form: a byte-order mark stays at its start, each
// line its own ending; a NUL byte is reported like any unreadable line.
struct Form {
  const char* name;
  std::string before, script, err, after;  // in err, FILE stands for the file's path
};
void PrintTo(const Form& c, std::ostream* os) { *os << c.name; }
class SandboxFileForm : public ::testing::TestWithParam<Form> {};

TEST_P(SandboxFileForm, IsKept) {
  const Form& c = GetParam();
  const std::string file = testing::TempDir() + "form_" + std::to_string(getpid()) + ".cfg";
  spit(file, c.before);
  Result r = sandbox({"--config", file, "--script", "-"}, c.script);
  std::string err = c.err;
  if (const auto at = err.find("FILE"); at != std::string::npos) err.replace(at, 4, file);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, err);
  EXPECT_EQ(slurp(file), c.after);
}

const Form kForms[] = {
    {"ByteOrderMark",
     "\xEF\xBB\xBF"
     "cool_distance 40\n",
     "expect cvar cool_distance 40\nset cool_distance 30\n", "",
     "\xEF\xBB\xBF"
     "cool_distance \"30\"\n"},
    {"Crlf", "# by hand\r\ncool_distance 40\r\n", "set cool_distance 30\nset boost_setter_enabled 0\n", "",
     "# by hand\r\ncool_distance \"30\"\r\nboost_setter_enabled \"0\"\r\n"},
    {"CrlfValue", "cool_distance 40\r\n", "show\n",
     "sandbox: cvar boost_setter_enabled 1\nsandbox: cvar cool_distance 40\n", "cool_distance 40\r\n"},
    {"NulByte", std::string("cool_distance 40\nbad\0line 1\n", 28), "set cool_distance 30\n",
     "sandbox: FILE:2: a NUL byte in the line: a settings file is text; line skipped, kept in the file\n",
     std::string("cool_distance \"30\"\nbad\0line 1\n", 30)},
};
INSTANTIATE_TEST_SUITE_P(SandboxSettings, SandboxFileForm, ::testing::ValuesIn(kForms),
                         [](const ::testing::TestParamInfo<Form>& row) { return std::string(row.param.name); });

// A temporary file left by a run that was killed is cleaned up, one of a run
// still going is not.
TEST(SandboxSettings, CleansUpAfterKilledRunsOnly) {
  const std::string dir = testing::TempDir() + "form_" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  const std::string file = dir + "/form.cfg";
  spit(file, "cool_distance 40\n");
  // A process that has ended, and this one, which has not.
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  waitpid(gone, nullptr, 0);
  const std::string stale = dir + "/.form.cfg." + std::to_string(gone) + ".Ab12Cd";
  const std::string live = dir + "/.form.cfg." + std::to_string(getpid()) + ".Ef34Gh";
  spit(stale, "left by a killed run");
  spit(live, "a run still writing");
  Result r = sandbox({"--config", file, "--script", "-"}, "set cool_distance 20\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(live));
  std::filesystem::remove(live);
}

// In a container (a pid namespace of its own) the pids are small: a killed
// run's pid of one digit is cleaned up as any other, the run's own is kept.
TEST(SandboxSettings, CleansUpAfterKilledRunsInAContainerToo) {
  const auto container = containerPrefix();
  if (!container) GTEST_SKIP() << "no pid namespace can be made here";
  const std::string dir = testing::TempDir() + "container_" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  const std::string file = dir + "/form.cfg";
  spit(file, "cool_distance 40\n");
  const std::string stale = dir + "/.form.cfg.9.Ab12Cd";  // the sandbox and its worker are 1 and 2
  const std::string own = dir + "/.form.cfg.1.Ef34Gh";
  spit(stale, "left by a killed run");
  spit(own, "the run's own pid");
  std::vector<std::string> args = *container;
  args.insert(args.end(), {SANDBOX, "--config", file, "--script", "-"});
  Result r = run(args, "set cool_distance 20\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(file), "cool_distance \"20\"\n");
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(own));
  std::filesystem::remove(own);
}

// A settings path that is no file the sandbox may keep is refused before
// anything runs, and left as it was.
struct Unusable {
  const char* name;
  const char* path;  // absolute, or made under the test's own folder
  const char* why;
};
void PrintTo(const Unusable& c, std::ostream* os) { *os << c.name; }
class SandboxUnusablePath : public ::testing::TestWithParam<Unusable> {};

TEST_P(SandboxUnusablePath, IsRefusedBeforeAnythingRuns) {
  const Unusable& c = GetParam();
  const std::string dir = testing::TempDir() + "unusable_" + std::to_string(getpid());
  std::filesystem::create_directories(dir + "/a_directory");
  mkfifo((dir + "/a_fifo").c_str(), 0644);
  const std::string path = *c.path == '/' ? std::string(c.path) : dir + "/" + c.path;
  struct stat before {
  }, after{};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  Result r = sandbox({"--config", path, "--script", "-"}, "kickoff\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "sandbox: settings file '" + path + "': " + c.why + "\n");
  EXPECT_EQ(r.out, "") << "nothing may run";
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode) << "untouched";
  EXPECT_EQ(after.st_ino, before.st_ino) << "untouched";
}

const Unusable kUnusable[] = {
    {"CharacterDevice", "/dev/null", "it is a character device, not a settings file"},
    {"Fifo", "a_fifo", "it is a FIFO, not a settings file"},
    {"Directory", "a_directory", "it is a directory, not a settings file"},
    {"FolderTakesNoNewFile", "/proc/version", "its directory takes no new file: No such file or directory"},
    {"Unreadable", "/proc/self/mem", "cannot read it: Input/output error"},  // unreadable even for root
};
INSTANTIATE_TEST_SUITE_P(SandboxSettings, SandboxUnusablePath, ::testing::ValuesIn(kUnusable),
                         [](const ::testing::TestParamInfo<Unusable>& row) { return std::string(row.param.name); });

// Many runs share one file, each changing a variable of its own (the probe
// plugin registers the one its environment names): every change lands.
TEST(SandboxSettings, RunsSharingOneFileNeverUndoEachOther) {
  const std::string file = testing::TempDir() + "shared_" + std::to_string(getpid()) + ".cfg";
  std::filesystem::remove(file);
  constexpr int kRuns = 40;
  std::vector<pid_t> pids;
  const auto own = [](int i, const char* suffix) {
    return testing::TempDir() + "shared_" + std::to_string(i) + suffix;
  };
  const std::string probe = FIXTURE_DIR "/probe_plugin" MODULE_SUFFIX;
  for (int i = 0; i < kRuns; ++i) {
    const std::string name = "probe_" + std::to_string(i);
    spit(own(i, ".qsc"), "set " + name + " " + std::to_string(i + 1) + "\n");
    pids.push_back(spawn({SANDBOX, "--module", probe, "--config", file, "--script", own(i, ".qsc")}, "/dev/null",
                         own(i, ".err"), {"PROBE_CVAR=" + name}));
  }
  for (int i = 0; i < kRuns; ++i) {
    int status = 0;
    waitpid(pids[static_cast<std::size_t>(i)], &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "run " << i << " failed: " << slurp(own(i, ".err"));
  }
  const std::string kept = slurp(file);
  for (int i = 0; i < kRuns; ++i)
    EXPECT_NE(kept.find("probe_" + std::to_string(i) + " \"" + std::to_string(i + 1) + "\"\n"), std::string::npos)
        << "probe_" << i << " lost:\n"
        << kept;
}

}  // namespace
