// quarlen-sandbox --gui --watch as a plugin author's loop, under Xvfb: a
// build that ends the window waits for the next change of the module file,
// each new worker replays the script from the settings the session began
// with, and a replay that fails leaves its window up for the next build.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"

namespace {

using harness::slurp;
using harness::spawn;
using harness::spit;
using harness::waitUntil;

std::size_t count(const std::string& file, const std::string& text) {
  const std::string all = slurp(file);
  std::size_t n = 0;
  for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++n;
  return n;
}

bool haveXvfb() { return std::system("command -v xvfb-run >/dev/null 2>&1") == 0; }

const std::string kFixed = FIXTURE_DIR "/misbehave_fixed" MODULE_SUFFIX;
const std::string kCrashing = FIXTURE_DIR "/misbehave_plugin" MODULE_SUFFIX;

const std::string kWaiting = "sandbox: waiting for the module file to change (--watch)\n";
const std::string kNewWorker = "sandbox: module file changed: starting a new worker\n";
const std::string kReloading = "sandbox: module file changed: reloading\n";

std::string crashAtKickoff(int cvarMgr) {
  return "sandbox: the module crashed: its worker process was killed by SIGSEGV (Segmentation fault) at console:1 "
         "(kickoff), in the hook on \"Function GameEvent_Soccar_TA.Countdown.BeginState\"; its last SDK call: "
         "cvarMgr#" +
         std::to_string(cvarMgr) + " log\n";
}

// One --gui --watch session in a folder of its own, its module file
// replaced as a build replaces it.
class Session {
 public:
  explicit Session(const std::string& name) : dir_(testing::TempDir() + name + "_" + std::to_string(getpid())) {
    std::filesystem::create_directories(dir_);
  }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }
  std::string module() const { return file("plugin.so"); }
  std::string out() const { return file("out"); }
  std::string err() const { return file("err"); }

  void start(const std::string& firstBuild, const std::string& script, const std::string& input,
             const std::vector<std::string>& env, const std::vector<std::string>& more = {}) {
    std::filesystem::copy_file(firstBuild, module(), std::filesystem::copy_options::overwrite_existing);
    spit(file("match.qsc"), script);
    spit(file("input.txt"), input);
    // A group of its own, so that a session left waiting can be ended whole.
    std::vector<std::string> args{"setsid"};
    for (const auto& word : harness::underOwnDisplay()) args.push_back(word);
    args.insert(args.end(), {SANDBOX, "--module", module(), "--script", file("match.qsc"), "--gui", "--watch",
                             "--gui-input", file("input.txt")});
    args.insert(args.end(), more.begin(), more.end());
    child_ = spawn(args, out(), err(), env);
  }
  // As a build that writes beside the module and renames.
  void put(const std::string& bytes) {
    spit(file("next.so"), bytes);
    std::filesystem::rename(file("next.so"), module());
  }
  void putFile(const std::string& build) { put(slurp(build)); }
  // A second name for the module file as it is now: put back later by a
  // rename, its time and size are the same state again.
  void keep(const std::string& name) { std::filesystem::create_hard_link(module(), file(name)); }
  void putBack(const std::string& name) { std::filesystem::rename(file(name), module()); }

  bool said(const std::string& text, std::size_t times = 1) const {
    return waitUntil([&] { return count(err(), text) >= times; });
  }
  ~Session() {
    if (child_ > 0) end();
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Bounded: a session that waits for a build the test never gives, as a
  // fault may make it, is stopped and fails.
  int status() {
    int status = 0;
    if (!waitUntil([&] { return waitpid(child_, &status, WNOHANG) == child_; }, 60)) {
      ADD_FAILURE() << "the session did not end";
      return end();
    }
    child_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  int end() {
    kill(-child_, SIGTERM);
    int status = 0;
    waitpid(child_, &status, 0);
    child_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string dir_;
  pid_t child_ = -1;
};

class SandboxWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveXvfb()) GTEST_SKIP() << "xvfb-run is not installed";
  }
};

// A build that crashes the window, after the window reloaded it and perhaps
// refused a later one, starts no worker until the file changes from what
// was last tried: putting back a file that was loaded earlier is a change
// (one new worker), the build last tried is none.
struct Retry {
  const char* name;
  bool refuseOne;                  // a build cut short comes after the crashing one, refused
  std::vector<const char*> backs;  // the files put back after each crash, in order
  const char* out;
  const char* errBetween;  // after the first crash's line: what the rest of the session says
};

void PrintTo(const Retry& row, std::ostream* os) { *os << row.name; }

class SandboxWatchRetry : public SandboxWatch, public ::testing::WithParamInterface<Retry> {};

TEST_P(SandboxWatchRetry, ANewWorkerOnlyForAFileChangedSinceTheLastTry) {
  const Retry& row = GetParam();
  Session s(std::string("watch_retry_") + row.name);
  s.start(kFixed, "", "await " + s.file("go") + "\ntype kickoff\nclose\n", {"MISBEHAVE=segv", "MISBEHAVE_AT=kickoff"});
  ASSERT_TRUE(waitUntil([&] { return count(s.out(), "Misbehave loaded!\n") == 1; })) << slurp(s.err());
  s.keep("fixed.so");
  s.putFile(kCrashing);
  ASSERT_TRUE(waitUntil([&] { return count(s.out(), "Misbehave loaded!\n") == 2; })) << slurp(s.err());
  s.keep("crashing.so");
  std::string refusal;
  if (row.refuseOne) {
    s.put(slurp(kCrashing).substr(0, 5000));
    ASSERT_TRUE(s.said("the module loaded before stays\n")) << slurp(s.err());
    const std::string err = slurp(s.err());
    refusal = err.substr(err.find(kReloading, kReloading.size()));
  }
  spit(s.file("go"), "");
  for (std::size_t i = 0; i < row.backs.size(); ++i) {
    ASSERT_TRUE(s.said(kWaiting, i + 1)) << slurp(s.err());
    s.putBack(row.backs[i]);
  }
  EXPECT_EQ(s.status(), 0) << slurp(s.err());
  EXPECT_EQ(slurp(s.out()), row.out);
  EXPECT_EQ(slurp(s.err()), kReloading + refusal + crashAtKickoff(2) + row.errBetween);
}

const Retry kRetries[] = {
    {"AfterAReload",
     false,
     {"fixed.so"},
     "Misbehave loaded!\nMisbehave unloaded!\nMisbehave loaded!\nkickoff\n"
     "Misbehave loaded!\nkickoff\nMisbehave unloaded!\n",
     "sandbox: waiting for the module file to change (--watch)\n"
     "sandbox: module file changed: starting a new worker\n"},
    // The crashing build is then older than the last try: it counts as a
    // change, and its crash waits again.
    {"AfterARefusedReload",
     true,
     {"crashing.so", "fixed.so"},
     "Misbehave loaded!\nMisbehave unloaded!\nMisbehave loaded!\nkickoff\n"
     "Misbehave loaded!\nkickoff\n"
     "Misbehave loaded!\nkickoff\nMisbehave unloaded!\n",
     "sandbox: waiting for the module file to change (--watch)\n"
     "sandbox: module file changed: starting a new worker\n"
     "sandbox: the module crashed: its worker process was killed by SIGSEGV (Segmentation fault) at console:1 "
     "(kickoff), in the hook on \"Function GameEvent_Soccar_TA.Countdown.BeginState\"; its last SDK call: "
     "cvarMgr#1 log\n"
     "sandbox: waiting for the module file to change (--watch)\n"
     "sandbox: module file changed: starting a new worker\n"},
};
INSTANTIATE_TEST_SUITE_P(SandboxWatch, SandboxWatchRetry, ::testing::ValuesIn(kRetries),
                         [](const ::testing::TestParamInfo<Retry>& row) { return std::string(row.param.name); });

// The replay after a crash starts from the settings the session began with,
// not from those the crashed run changed, so its script passes as the first
// run's did. At the end the file holds what the last run changed: here
// nothing, since it put the value back, though the crashed run had changed it.
TEST_F(SandboxWatch, AReplayStartsFromTheSettingsTheSessionBeganWith) {
  Session s("watch_settings");
  const std::string config = s.file("kept.cfg");
  const std::string kept = "# mine\nmisbehave_value \"3\"\n";
  spit(config, kept);
  s.start(kCrashing, "expect cvar misbehave_value 3\n",
          "type \"set misbehave_value 5\"\ntype \"ui click Crash\"\ntype \"set misbehave_value 3\"\nclose\n",
          {"MISBEHAVE=segv", "MISBEHAVE_AT=click"}, {"--config", config});
  ASSERT_TRUE(s.said(kWaiting)) << slurp(s.err());
  s.putFile(kFixed);
  EXPECT_EQ(s.status(), 0) << slurp(s.err());
  EXPECT_EQ(slurp(s.out()), "Misbehave loaded!\nMisbehave loaded!\nMisbehave unloaded!\n");
  EXPECT_EQ(slurp(s.err()),
            "sandbox: the module crashed: its worker process was killed by SIGSEGV (Segmentation fault) at "
            "console:1 (ui click), in the settings page's DrawSettings; its last SDK call: game#1 "
            "HookEventWithCaller<ServerWrapper>\n" +
                kWaiting + kNewWorker);
  EXPECT_EQ(slurp(config), kept);
}

// A crash as the module goes at exit comes after the window was closed: the
// session ends with it rather than waiting for a build.
TEST_F(SandboxWatch, ACrashAfterTheWindowClosedEndsTheSession) {
  Session s("watch_exit");
  s.start(kCrashing, "", "close\n", {"MISBEHAVE=segv", "MISBEHAVE_AT=exit"});
  EXPECT_EQ(s.status(), 7) << slurp(s.err());
  EXPECT_EQ(slurp(s.out()), "Misbehave loaded!\nMisbehave unloaded!\n");
  EXPECT_EQ(slurp(s.err()),
            "sandbox: the module crashed: its worker process was killed by SIGSEGV (Segmentation fault) after the "
            "run ended, at the module's unload at exit; its last SDK call: cvarMgr#1 destroyed\n");
}

// A replay that fails (its script, or the new build's load) does not end
// the session: a failed script leaves its window up, the failure in its
// console, and the window reloads the next build; a build that cannot load
// waits for the next, which brings the window back. Closed, the run ends
// with the script's status.
struct FailedReplay {
  const char* name;
  const char* script;   // passes against the crashing build
  bool loads;           // the next build loads (another plugin), or is cut short
  const char* failure;  // the start of the replay's failure as said, after the line or the module it names
  int status;
  const char* out;
};

void PrintTo(const FailedReplay& row, std::ostream* os) { *os << row.name; }

class SandboxWatchFailedReplay : public SandboxWatch, public ::testing::WithParamInterface<FailedReplay> {};

TEST_P(SandboxWatchFailedReplay, BringsTheWindowBack) {
  const FailedReplay& row = GetParam();
  Session s(std::string("watch_failed_") + row.name);
  s.start(kCrashing, row.script, "await-log \"Misbehave loaded!\"\ntype kickoff\nclose\n",
          {"MISBEHAVE=segv", "MISBEHAVE_AT=kickoff"});
  ASSERT_TRUE(s.said(kWaiting)) << slurp(s.err());
  if (row.loads)
    s.putFile(KELVORA_MODULE);
  else
    s.put(slurp(kCrashing).substr(0, 5000));
  // Which bytes lie past the cut depends on the build: the line as said.
  const std::string failed = row.loads ? "sandbox: " + s.file("match.qsc") + ":1: " + row.failure
                                       : "sandbox: cannot load module '" + s.module() + "': " + row.failure;
  ASSERT_TRUE(s.said(failed)) << slurp(s.err());
  const std::string err = slurp(s.err());
  const std::string failure = err.substr(err.find(failed), err.find('\n', err.find(failed)) + 1 - err.find(failed));
  if (!row.loads) {
    ASSERT_TRUE(s.said(kWaiting, 2)) << slurp(s.err());
  }
  s.putFile(kFixed);
  EXPECT_EQ(s.status(), row.status) << slurp(s.err());
  EXPECT_EQ(slurp(s.out()), row.out);
  EXPECT_EQ(slurp(s.err()),
            crashAtKickoff(1) + kWaiting + kNewWorker + failure + (row.loads ? kReloading : kWaiting + kNewWorker));
}

const FailedReplay kFailedReplays[] = {
    {"AnExpectFails", "expect log \"Misbehave loaded!\"\n", true,
     "expected log \"Misbehave loaded!\", got \"CVars registered!\" last\n", 3,
     "Misbehave loaded!\nkickoff\n"
     "Kelvora loaded!\nCVars registered!\nKelvora unloaded!\nMisbehave loaded!\nkickoff\nMisbehave unloaded!\n"},
    {"APageLineNamesNoWidget", "ui click Crash\n", true,
     "the settings page has no widget 'Crash'; its widgets: 'Enable Boost Setter', 'Boost Amount (%)'\n", 2,
     "Misbehave loaded!\nkickoff\n"
     "Kelvora loaded!\nCVars registered!\nKelvora unloaded!\nMisbehave loaded!\nkickoff\nMisbehave unloaded!\n"},
    {"TheBuildCannotLoad", "expect log \"Misbehave loaded!\"\n", false, "not a loadable library (", 0,
     "Misbehave loaded!\nkickoff\nMisbehave loaded!\nkickoff\nMisbehave unloaded!\n"},
};
INSTANTIATE_TEST_SUITE_P(SandboxWatch, SandboxWatchFailedReplay, ::testing::ValuesIn(kFailedReplays),
                         [](const ::testing::TestParamInfo<FailedReplay>& row) { return std::string(row.param.name); });

}  // namespace
