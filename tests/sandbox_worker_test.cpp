// The module's worker process as its users meet it: what a module does
// wrong (a crash, an exception, an exit, a hang, a broken link, a flood)
// ends the worker, never the sandbox, and is said in one line; stop signals
// end a run whatever the module does; settings of any size are kept.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "sandbox_run.h"

namespace {

using cli::blockedInOpen;
using cli::holds;
using cli::jsonLines;
using cli::kMisbehave;
using cli::sandbox;
using cli::Text;
using cli::wholeJsonLines;
using harness::Result;
using harness::run;
using harness::slurp;
using harness::spawn;
using harness::spit;
using harness::waitUntil;

// [SECTION] What a module does wrong

// What a module does wrong ends its worker process, never the sandbox: one
// line says what happened and where (the script's line, the module's code
// running, its last SDK call), the status is the crash's own (a failed load
// in its first load), the settings of the lines before it are kept and the
// trace is whole up to it.
struct Crash {
  const char* name;
  const char* how;
  const char* at;
  int status;
  Text err;
  const char* hangAfter = nullptr;  // --hang-after, when the row gives it
};

void PrintTo(const Crash& c, std::ostream* os) { *os << c.name; }

const std::string kInKickoff =
    " at stdin:2 (kickoff), in the hook on \"Function GameEvent_Soccar_TA.Countdown.BeginState\"; "
    "its last SDK call: cvarMgr#1 log";
const std::string kCrashed = "sandbox: the module crashed: its worker process ";
const std::string kThrown = " threw std::out_of_range (\"no seat for car 7\\x1b[2J\")";
const std::string kThrew = "sandbox: the module" + kThrown;
const std::string kHung = "sandbox: the module hung: no return for 3 s ";
const std::string kKickoffHook = "the hook on \"Function GameEvent_Soccar_TA.Countdown.BeginState\"";

const Crash kCrashes[] = {
    {"SegvInKickoff", "segv", "kickoff", 7, kCrashed + "was killed by SIGSEGV (Segmentation fault)" + kInKickoff},
    {"AbortInKickoff", "abort", "kickoff", 7, kCrashed + "was killed by SIGABRT (Aborted)" + kInKickoff},
    {"ExitZeroInKickoff", "exit0", "kickoff", 7,
     kCrashed + "exited with status 0 (an exit of the module's own)" + kInKickoff},
    {"UnderscoreExitZeroInKickoff", "_exit0", "kickoff", 7,
     kCrashed + "exited with status 0 (an exit of the module's own)" + kInKickoff},
    {"SegvInTimer", "segv", "timer", 7,
     kCrashed + "was killed by SIGSEGV (Segmentation fault) at stdin:3 (wait), in a timeout set through game#1; "
                "its last SDK call: game#1 SetTimeout"},
    {"SegvInPage", "segv", "page", 7,
     kCrashed + "was killed by SIGSEGV (Segmentation fault) at stdin:4 (draw), in the settings page's "
                "DrawSettings; its last SDK call: cvarMgr#1 log"},
    {"SegvInLoad", "segv", "load", 1,
     "sandbox: cannot load module '" + kMisbehave +
         "': its load in the worker process was killed by SIGSEGV (Segmentation fault) at the module's first load, "
         "in onLoad; its last SDK call: cvarMgr#1 registerCvar"},
    // An exception out of the module's code is the module's fault as a
    // crash is, wherever the host called it, and the host calls no more.
    {"ThrowInKickoff", "throw", "kickoff", 7, kThrew + kInKickoff},
    {"ThrowInTimer", "throw", "timer", 7,
     kThrew + " at stdin:3 (wait), in a timeout set through game#1; its last SDK call: game#1 SetTimeout"},
    {"ThrowInPage", "throw", "page", 7,
     kThrew + " at stdin:4 (draw), in the settings page's DrawSettings; its last SDK call: cvarMgr#1 log"},
    {"ThrowInUnload", "throw", "unload", 7,
     kThrew + " at the module's unload at exit, in onUnload; its last SDK call: cvarMgr#1 log"},
    // After the run's end, as the worker exits: still the module's crash, whatever the run's status was.
    {"SegvAtExit", "segv", "exit", 7,
     kCrashed + "was killed by SIGSEGV (Segmentation fault) after the run ended, at the module's unload at exit; "
                "its last SDK call: cvarMgr#1 destroyed"},
    {"ThrowInLoad", "throw", "load", 1,
     "sandbox: cannot load module '" + kMisbehave + "': it" + kThrown +
         " at the module's first load, in onLoad; its last SDK call: cvarMgr#1 registerCvar"},
    {"ThrowInConstruct", "throw", "construct", 1,
     "sandbox: cannot load module '" + kMisbehave + "': it" + kThrown + " at the module's first load, in getPlugin"},
    // An end of its own made up on the link: its status is none of the
    // sandbox's, so the worker's real end decides.
    {"ForgedEndInKickoff", "forge", "kickoff", 7,
     kCrashed + "exited with status 42 (an exit of the module's own)" + kInKickoff},
    // Descriptor 3 is taken when the sandbox starts, as a make jobserver
    // does: still no file of the run reaches the module.
    {"ScribbleOnATakenFd3", "scribble", "kickoff", 0, ""},
    // The module's own doing with the descriptors it was given: the link
    // closed, stderr redirected before 20,000 SDK calls, floods without a
    // line break on either.
    {"CloseLinkInKickoff", "closelink", "kickoff", 7, "sandbox: the module closed the sandbox's link" + kInKickoff},
    {"CloseLinkInLoad", "closelink", "load", 7,
     "sandbox: the module closed the sandbox's link at the module's first load, in onLoad; its last SDK call: "
     "cvarMgr#1 registerCvar"},
    // 20,000 SDK calls in one hook, however long a busy machine takes: no call bound.
    {"RedirectStderrInLoad", "redirect", "load", 0, "", "0"},
    // A flood is the module's to write, however long it takes on a busy
    // machine: no call bound.
    {"NoLineBreakInKickoff", "nobreak", "kickoff", 0,
     +[] { return std::string(std::size_t(1) << 20, 'x') + " [cut: the line ran past 1 MiB]"; }, "0"},
    {"LinkFloodInKickoff", "linkflood", "kickoff", 0,
     "sandbox: a record longer than 1 MiB came on the worker's link and is left out (a text that long in an SDK "
     "call, or the module writes on the sandbox's link)",
     "0"},
    // No part of an overlong record is taken for one: the crash still says where.
    {"OverlongRecordThenSegvInKickoff", "linklong", "kickoff", 7,
     "sandbox: a record longer than 1 MiB came on the worker's link and is left out (a text that long in an SDK "
     "call, or the module writes on the sandbox's link)\n" +
         kCrashed + "was killed by SIGSEGV (Segmentation fault)" + kInKickoff},
    {"ForgedTraceInKickoff", "forgetrace", "kickoff", 0,
     "sandbox: a trace line that is not JSON came on the worker's link and is left out of the trace: the module "
     "writes on the sandbox's link"},
    // Kept settings made up on the link, the last name short of its value.
    {"ForgedKeptInKickoff", "forgekept", "kickoff", 0, ""},
    {"NonBlockingLinkInKickoff", "nonblock", "kickoff", 7,
     "sandbox: the module broke the sandbox's link: it made it non-blocking," + kInKickoff},
    // A call that never returns is ended at the bound, wherever the module
    // hangs and whatever it did to its signals and its process group.
    {"HangInKickoff", "deaf", "kickoff", 7,
     kHung + "from " + kKickoffHook + " at stdin:2 (kickoff); its last SDK call: cvarMgr#1 log", "3"},
    {"HangInTimer", "deaf", "timer", 7,
     kHung + "from a timeout set through game#1 at stdin:3 (wait); its last SDK call: game#1 SetTimeout", "3"},
    {"HangInPage", "deaf", "page", 7,
     kHung + "from the settings page's DrawSettings at stdin:4 (draw); its last SDK call: cvarMgr#1 log", "3"},
    {"HangInUnload", "deaf", "unload", 7,
     kHung + "from onUnload at the module's unload at exit; its last SDK call: cvarMgr#1 log", "3"},
    {"HangAtExit", "deaf", "exit", 7,
     kHung + "after the run ended, at the module's unload at exit; its last SDK call: cvarMgr#1 destroyed", "3"},
    {"HangInLoad", "deaf", "load", 1,
     "sandbox: cannot load module '" + kMisbehave +
         "': it hung: no return for 3 s from onLoad at the module's first load; its last SDK call: cvarMgr#1 "
         "registerCvar",
     "3"},
    {"HangInTheSandboxsProcessGroup", "joingroup", "kickoff", 7,
     kHung + "from " + kKickoffHook + " at stdin:2 (kickoff); its last SDK call: cvarMgr#1 log", "3"},
    // Without a bound, the closed link alone ends it.
    {"CloseLinkInTheSandboxsProcessGroup", "joinandclose", "kickoff", 7,
     "sandbox: the module closed the sandbox's link" + kInKickoff, "0"},
};

class SandboxCrash : public ::testing::TestWithParam<Crash> {};

TEST_P(SandboxCrash, IsOneLineThatSaysWhere) {
  const Crash& c = GetParam();
  const std::string base = testing::TempDir() + "misbehave_" + std::to_string(getpid());
  const std::string config = base + ".cfg", trace = base + ".jsonl", taken = base + ".fd3";
  spit(config, "");
  std::vector<std::string> args{"sh", "-c", "exec 3>>\"$0\" && exec \"$@\"", taken, SANDBOX, "--module", kMisbehave};
  args.insert(args.end(), {"--script", "-", "--config", config, "--trace", trace});
  if (c.hangAfter) args.insert(args.end(), {"--hang-after", c.hangAfter});
  Result r =
      run(args, "set misbehave_value 7\nkickoff\nwait 1\ndraw\n",
          {std::string("MISBEHAVE=") + c.how, std::string("MISBEHAVE_AT=") + c.at, "MISBEHAVE_FILE=" + base + ".log"});
  EXPECT_EQ(r.status, c.status);
  const std::string err = c.err.str();
  EXPECT_EQ(r.err, err.empty() ? "" : err + "\n");
  EXPECT_LE(std::count(r.out.begin(), r.out.end(), '!'), 2) << "loaded and unloaded, once each:\n" << r.out;
  EXPECT_TRUE(wholeJsonLines(trace)) << slurp(trace);
  EXPECT_FALSE(holds(trace, "scribbled")) << slurp(trace);
  if (c.status == 1 || (c.status == 7 && c.at == std::string("load"))) {
    EXPECT_EQ(slurp(config), "") << "no line of the script ran";
    return;
  }
  EXPECT_TRUE(holds(config, "misbehave_value \"7\"\n")) << slurp(config);
  EXPECT_TRUE(slurp(trace).ends_with("\"op\":\"log\",\"args\":[\"kickoff\"],\"line\":\"stdin:2\"}\n") ||
              c.at != std::string("kickoff") || c.status == 0)
      << "the last call before the crash is traced";
}

INSTANTIATE_TEST_SUITE_P(SandboxWorker, SandboxCrash, ::testing::ValuesIn(kCrashes),
                         [](const ::testing::TestParamInfo<Crash>& row) { return std::string(row.param.name); });

// Nothing the module starts outlives the run: a process it forks is ended
// with its worker, a helper in the worker's group as one that left it (and
// its session) and whose parent has gone.
struct Helper {
  const char* name;
  const char* how;
};
void PrintTo(const Helper& c, std::ostream* os) { *os << c.name; }
class SandboxHelper : public ::testing::TestWithParam<Helper> {};

TEST_P(SandboxHelper, NeverOutlivesTheRun) {
  const std::string module = FIXTURE_DIR "/misbehave_plugin" MODULE_SUFFIX;
  const std::string pids = testing::TempDir() + "misbehave_pids_" + std::to_string(getpid());
  spit(pids, "");
  Result forked = sandbox({"--module", module, "--script", "-"}, "kickoff\n",
                          {std::string("MISBEHAVE=") + GetParam().how, "MISBEHAVE_AT=load", "MISBEHAVE_PIDS=" + pids});
  EXPECT_EQ(forked.status, 0) << forked.err;
  const int helper = std::atoi(slurp(pids).c_str());
  ASSERT_GT(helper, 0);
  EXPECT_TRUE(waitUntil([&] {
    const std::string stat = slurp("/proc/" + std::to_string(helper) + "/stat");
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  })) << "the module's helper outlived the run";
}

INSTANTIATE_TEST_SUITE_P(SandboxWorker, SandboxHelper,
                         ::testing::Values(Helper{"InTheWorkersGroup", "fork"}, Helper{"InASessionOfItsOwn", "setsid"}),
                         [](const ::testing::TestParamInfo<Helper>& row) { return std::string(row.param.name); });

// A thread the module leaves running never takes the sandbox down at exit
// (it may take the worker down as its library goes, before or after the
// worker's end: a crash at the unload either way).
TEST(SandboxWorker, AThreadTheModuleLeavesRunningNeverEndsTheSandbox) {
  const std::string module = FIXTURE_DIR "/misbehave_plugin" MODULE_SUFFIX;
  for (int i = 0; i < 10; ++i) {
    Result threaded =
        sandbox({"--module", module, "--script", "-"}, "kickoff\n", {"MISBEHAVE=thread", "MISBEHAVE_AT=load"});
    ASSERT_TRUE(threaded.status == 0 || threaded.status == 7) << "run " << i << ": " << threaded.status;
    EXPECT_EQ(threaded.out, "Misbehave loaded!\nkickoff\nMisbehave unloaded!\n");
    if (threaded.status == 7) {
      EXPECT_NE(threaded.err.find("at the module's unload at exit"), std::string::npos) << threaded.err;
    }
  }
}

// A module that hangs in a hook is the user's to stop: the first signal is
// passed on to the worker, which cannot act on it while the module runs; a
// second ends the worker at once, with the settings of the lines before.
TEST(SandboxStop, ASecondSignalEndsAHungModuleAtOnce) {
  const std::string base = testing::TempDir() + "hung_" + std::to_string(getpid());
  const std::string config = base + ".cfg", script = base + ".qsc", out = base + ".out", err = base + ".err";
  spit(config, "");
  spit(script, "set misbehave_value 7\nkickoff\n");
  const std::string module = FIXTURE_DIR "/misbehave_plugin" MODULE_SUFFIX;
  const pid_t pid =
      spawn({"env", "MISBEHAVE=hang", SANDBOX, "--module", module, "--script", script, "--config", config}, out, err);
  ASSERT_TRUE(waitUntil([&] { return holds(out, "kickoff\n"); })) << slurp(err);
  kill(pid, SIGINT);
  ASSERT_TRUE(waitUntil([&] { return holds(err, "misbehave: still hanging\n"); })) << "the first was passed on";
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_EQ(slurp(err),
            "sandbox: stopping on SIGINT (Interrupt): the run ends as the host ends at exit, once the module's code "
            "returns; a second signal ends it at once\n"
            "misbehave: still hanging\nsandbox: the run was ended at once, at " +
                script +
                ":2 (kickoff), in the hook on \"Function GameEvent_Soccar_TA.Countdown.BeginState\"; its last SDK "
                "call: cvarMgr#1 log; the settings of its last finished command are kept\n");
  EXPECT_TRUE(holds(config, "misbehave_value \"7\"\n")) << slurp(config);
}

// A second stop signal ends the run at once whatever the module did to
// what would end it: its signal mask, its process group (the sandbox's own,
// which a group kill of the worker's no longer reaches). The first is said
// at once, since a module busy in a call cannot act on it.
struct Stop {
  const char* name;
  const char* how;
  int signal;
};
void PrintTo(const Stop& c, std::ostream* os) { *os << c.name; }
class SandboxStopHung : public ::testing::TestWithParam<Stop> {};

TEST_P(SandboxStopHung, ASecondSignalEndsTheRunAtOnce) {
  const Stop& c = GetParam();
  const std::string base = testing::TempDir() + "stopped_" + std::to_string(getpid());
  const std::string config = base + ".cfg", script = base + ".qsc", out = base + ".out", err = base + ".err";
  spit(config, "");
  spit(script, "set misbehave_value 7\nkickoff\n");
  const pid_t pid = spawn({"env", std::string("MISBEHAVE=") + c.how, SANDBOX, "--module", kMisbehave, "--script",
                           script, "--config", config, "--hang-after", "0"},
                          out, err);
  ASSERT_TRUE(waitUntil([&] { return holds(out, "kickoff\n"); })) << slurp(err);
  const std::string name = c.signal == SIGINT ? "SIGINT (Interrupt)" : "SIGTERM (Terminated)";
  const std::string stopping = "sandbox: stopping on " + name +
                               ": the run ends as the host ends at exit, once the module's code returns; a second "
                               "signal ends it at once\n";
  kill(pid, c.signal);
  ASSERT_TRUE(waitUntil([&] { return holds(err, stopping); })) << slurp(err);
  kill(pid, c.signal);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 128 + c.signal);
  EXPECT_EQ(slurp(err), stopping + "sandbox: the run was ended at once, at " + script + ":2 (kickoff), in " +
                            "the hook on \"Function GameEvent_Soccar_TA.Countdown.BeginState\"; its last SDK call: " +
                            "cvarMgr#1 log; the settings of its last finished command are kept\n");
  EXPECT_TRUE(holds(config, "misbehave_value \"7\"\n")) << slurp(config);
}

INSTANTIATE_TEST_SUITE_P(SandboxStop, SandboxStopHung,
                         ::testing::Values(Stop{"StopSignalsBlocked", "deaf", SIGTERM},
                                           Stop{"InTheSandboxsProcessGroup", "joingroup", SIGINT}),
                         [](const ::testing::TestParamInfo<Stop>& row) { return std::string(row.param.name); });

// The sandbox's answers come on a pipe of their own: a module thread that
// reads the worker's stdin takes none of them, so each line the worker says
// still waits for its answer, and stands in order with the console on one
// pipe, as on a terminal.
TEST(SandboxWorker, AModuleThreadReadingStdinTakesNoAnswer) {
  const std::string shown = "sandbox: cvar misbehave_value 0\n";
  std::string expected = "Misbehave loaded!\n";
  for (const char* console : {"kickoff\n", "kickoff\n", "Misbehave unloaded!\n"})
    expected.append(shown).append(console);
  for (int i = 0; i < 10; ++i) {
    Result r = run({"sh", "-c", "exec \"$@\" 2>&1", "sh", SANDBOX, "--module", kMisbehave, "--script", "-"},
                   "show\nkickoff\nshow\nkickoff\nshow\n", {"MISBEHAVE=stdinthief", "MISBEHAVE_AT=load"});
    ASSERT_EQ(r.status, 0) << "run " << i << ": " << r.out;
    EXPECT_EQ(r.out, expected) << "run " << i;
  }
}

// [SECTION] Kept settings of any size and number

// No size or number of a module's kept variables loses the run's settings:
// each change is a record of its own (a long value in pieces), a value up
// to 1 MiB is kept, a longer one is refused by name and the rest kept,
// even when the module then crashes. A load of 100,000 variables takes its
// time on a busy machine: no call bound.
TEST(SandboxKeptSettings, OfAnySizeAndNumberAreKept) {
  const std::string config = testing::TempDir() + "kept_" + std::to_string(getpid()) + ".cfg";
  spit(config, "");
  Result big = sandbox({"--module", kMisbehave, "--config", config, "--script", "-", "--hang-after", "0"},
                       "set misbehave_value 7\nkickoff\n", {"MISBEHAVE=bigvalue"});
  EXPECT_EQ(big.status, 0) << big.err;
  EXPECT_EQ(big.err,
            "sandbox: settings file '" + config + "': 'misbehave_huge' is not kept: its value is longer than 1 MiB\n");
  // Every byte of the value a backslash: the longest a kept value's record can be.
  EXPECT_EQ(slurp(config), "# Console variables kept by quarlen-sandbox between runs.\nmisbehave_big \"" +
                               std::string(std::size_t(2) << 20, '\\') + "\"\nmisbehave_value \"7\"\n");

  spit(config, "");
  Result many = sandbox({"--module", kMisbehave, "--config", config, "--script", "-", "--hang-after", "0"},
                        "set misbehave_value 7\nkickoff\nwait 1\n", {"MISBEHAVE=manyvars+segv", "MISBEHAVE_AT=timer"});
  EXPECT_EQ(many.status, 7) << many.err;
  EXPECT_EQ(many.err,
            "sandbox: the module crashed: its worker process was killed by SIGSEGV (Segmentation fault) at stdin:3 "
            "(wait), in a timeout set through game#1; its last SDK call: game#1 SetTimeout\n");
  const std::string kept = slurp(config);
  EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), 100002);
  for (const char* line :
       {"\nmisbehave_var_0 \"1\"\n", "\nmisbehave_var_99999 \"100000\"\n", "\nmisbehave_value \"7\"\n"})
    EXPECT_TRUE(kept.find(line) != std::string::npos) << line;
}

// [SECTION] Signals and broken outputs

// Each way a run can be cut short ends it as the host ends at exit: a
// signal (while a script runs, or while an open blocks on a FIFO with nobody
// at its other end),
// a console that takes no more (full, a pipe nobody reads, closed). The
// status tells which; the kept settings are as the run left them; a trace is
// JSON to its last line. A kill no process can catch is said as what it was
// (of the worker), or leaves whole trace lines (of the sandbox itself).
enum class Out { File, DevFull, BrokenPipe, Closed };
struct Cut {
  const char* name;
  Out out;
  bool fifoScript;        // the script is a FIFO nobody writes: the open blocks
  bool fifoTrace;         // the trace is a FIFO nobody reads
  bool longScript;        // a script of many kickoffs, signalled while it runs
  int signal;             // sent once the sandbox is waiting or running, or 0
  int status;             // -1: ended by the signal itself
  bool toWorker = false;  // the signal goes to the worker, as soon as there is one
  const char* says = "";  // a line stderr holds
};

std::vector<pid_t> childrenOf(pid_t pid) {
  std::istringstream list(slurp("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
  std::vector<pid_t> out;
  for (pid_t child = 0; list >> child;) out.push_back(child);
  return out;
}

// Starts the sandbox with stdout as the case asks (its own fork: a pipe
// nobody reads and a closed stdout are no file spawn could open), signals it once it is
// where the case cuts, and waits for its end: its wait status, or nothing
// when it did not end.
std::optional<int> runCut(const Cut& c, const std::string& base, const std::vector<std::string>& args) {
  int broken[2] = {-1, -1};
  if (c.out == Out::BrokenPipe && pipe(broken) == 0) close(broken[0]);  // nobody will read
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(open((base + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
    if (c.out == Out::DevFull) dup2(open("/dev/full", O_WRONLY), 1);
    if (c.out == Out::File) dup2(open((base + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
    if (c.out == Out::BrokenPipe) dup2(broken[1], 1);
    if (c.out == Out::Closed) close(1);
    std::vector<char*> argv{const_cast<char*>(SANDBOX)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(SANDBOX, argv.data());
    _exit(127);
  }
  if (broken[1] >= 0) close(broken[1]);
  pid_t target = pid;
  if (c.toWorker) {
    EXPECT_TRUE(waitUntil([&] { return !childrenOf(pid).empty(); })) << "no worker seen";
    target = childrenOf(pid).at(0);
  } else if (c.signal && c.longScript) {  // once the script is under way
    EXPECT_TRUE(waitUntil([&] { return holds(base + ".out", "Boost set to"); })) << "no kickoff seen";
    // Past a buffer's worth of trace, where a cut inside a line would show.
    std::error_code ec;
    if (c.signal == SIGKILL) {
      EXPECT_TRUE(waitUntil([&] { return std::filesystem::file_size(base + ".jsonl", ec) > (256u << 10); }));
    }
  } else if (c.signal) {  // once it blocks in the open
    EXPECT_TRUE(waitUntil([&] { return blockedInOpen(pid); })) << "never blocked in open";
  }
  if (c.signal) kill(target, c.signal);
  int status = 0;
  if (waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; })) return status;
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return std::nullopt;
}

void PrintTo(const Cut& c, std::ostream* os) { *os << c.name; }

const char* const kCannotWrite =
    "sandbox: the console (stdout) cannot be written: the run ends as the host ends at exit\n";

const Cut kCuts[] = {
    {"SigintInABlockedScriptOpen", Out::File, true, false, false, SIGINT, 130},
    {"SigtermInABlockedTraceOpen", Out::File, false, true, false, SIGTERM, 143},
    {"SighupInABlockedScriptOpen", Out::File, true, false, false, SIGHUP, 129},
    {"SigintInALongScript", Out::File, false, false, true, SIGINT, 130},
    {"SigtermInALongScript", Out::File, false, false, true, SIGTERM, 143},
    {"SighupInALongScript", Out::File, false, false, true, SIGHUP, 129},
    {"StdoutFull", Out::DevFull, false, false, false, 0, 6, false, kCannotWrite},
    {"StdoutAPipeNobodyReads", Out::BrokenPipe, false, false, false, 0, 6, false, kCannotWrite},
    {"StdoutClosedWithATrace", Out::Closed, false, false, false, 0, 6, false,
     "sandbox: the console (stdout) is closed: the run ends as the host ends at exit\n"},
    {"SigkillOfTheSandboxInALongTrace", Out::File, false, false, true, SIGKILL, -1},
    {"SigkillOfTheWorkerAsItStarts", Out::File, false, false, true, SIGKILL, 8, true},
};

class SandboxCut : public ::testing::TestWithParam<Cut> {};

TEST_P(SandboxCut, EndsTheRunAsTheHostEndsAtExit) {
  const Cut& c = GetParam();
  std::string longScript = "set cool_distance 41\n";
  for (int i = 0; i < 100000; ++i) longScript += "kickoff\nwait 4\n";
  const std::string base = testing::TempDir() + "stop_" + std::to_string(getpid());
  const std::string config = base + ".cfg", script = base + ".qsc", trace = base + ".jsonl";
  spit(config, "cool_distance 40\n");
  if (!c.fifoScript) spit(script, c.longScript ? longScript : "set cool_distance 41\n");
  ASSERT_TRUE(!c.fifoScript || mkfifo(script.c_str(), 0600) == 0);
  ASSERT_TRUE(!c.fifoTrace || mkfifo(trace.c_str(), 0600) == 0);

  const auto status = runCut(c, base, {"--config", config, "--script", script, "--trace", trace});
  ASSERT_TRUE(status) << "the run did not end";
  if (c.status == -1) {
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.signal);
  } else {
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), c.status) << slurp(base + ".err");
  }
  EXPECT_NE(slurp(base + ".err").find(c.says), std::string::npos) << slurp(base + ".err");
  const bool atExit = c.signal != SIGKILL;  // the sandbox ended the run as the host ends at exit
  if (c.toWorker) {
    EXPECT_TRUE(holds(base + ".err", "sandbox: the worker process was killed by SIGKILL (Killed), not by the module"))
        << slurp(base + ".err");
  }
  if (c.longScript && atExit) {
    EXPECT_EQ(slurp(config), "cool_distance \"41\"\n") << "the run's change is kept";
    EXPECT_TRUE(slurp(base + ".out").ends_with("Kelvora unloaded!\n")) << "the module unloaded with its last line";
  } else if (c.toWorker) {  // killed at once, or after its first command
    EXPECT_TRUE(slurp(config) == "cool_distance 40\n" || slurp(config) == "cool_distance \"41\"\n") << slurp(config);
  } else {
    EXPECT_EQ(slurp(config), "cool_distance 40\n") << "a run cut before its first command, or killed, keeps nothing";
  }
  if (c.fifoScript || c.fifoTrace) return;  // the run never got as far as the module
  Result py = jsonLines(trace);
  EXPECT_EQ(py.status, 0) << py.err << slurp(trace).substr(0, 2000);
  EXPECT_TRUE(py.out != "0\n" || c.toWorker) << "the load's calls are traced";
}

INSTANTIATE_TEST_SUITE_P(SandboxStop, SandboxCut, ::testing::ValuesIn(kCuts),
                         [](const ::testing::TestParamInfo<Cut>& row) { return std::string(row.param.name); });

}  // namespace
