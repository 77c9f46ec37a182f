// quarlen-sandbox as its users run it: golden scripts with their exact
// console, bad input with its message and status, kept settings, and the
// live window under Xvfb.
#include <fcntl.h>
#include <signal.h>
#include <stb/stb_image.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

#include "child_process.h"
#include "gui/settings_host.h"
#include "host_harness.h"
#include "sandbox_run.h"

namespace {

using cli::holds;
using cli::jsonLines;
using cli::kMisbehave;
using cli::sandbox;
using cli::Text;
using harness::Result;
using harness::run;
using harness::slurp;
using harness::spawn;
using harness::spit;
using harness::waitUntil;

// The words that run a command in a container (a user and a pid namespace of
// its own, root inside it), or nothing where none can be made.
std::optional<std::vector<std::string>> containerPrefix() {
  const std::vector<std::string> container{"unshare", "--user", "--map-root-user", "--pid", "--fork"};
  std::vector<std::string> probe = container;
  probe.emplace_back("true");
  if (run(probe).status != 0) return std::nullopt;
  return container;
}

// Whether the process sleeps in an open() (a FIFO with nobody at its other
// end), as the kernel tells it: its state, and the system call it is in.
bool blockedInOpen(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::string stat = slurp(proc + "/stat");
  const auto afterName = stat.rfind(") ");
  if (afterName == std::string::npos || stat.compare(afterName + 2, 1, "S") != 0) return false;
  std::istringstream call(slurp(proc + "/syscall"));
  std::string number;
  call >> number;
  return number == std::to_string(SYS_openat) || number == std::to_string(SYS_open);
}

const std::string kGolden = GOLDEN_DIR;

// [SECTION] Golden scripts

struct Golden {
  const char* script;  // under tests/golden; "" for the default match
  int status;
  const char* stderrLine;  // a line stderr must hold (or end of one), or ""
};

void PrintTo(const Golden& g, std::ostream* os) { *os << (*g.script ? g.script : "default match"); }

std::string goldenName(const ::testing::TestParamInfo<Golden>& p) {
  return *p.param.script ? std::string(p.param.script) : std::string("default_match");
}

class GoldenScript : public ::testing::TestWithParam<Golden> {};

TEST_P(GoldenScript, PrintsExactlyTheConsole) {
  const auto& g = GetParam();
  const std::string name = *g.script ? g.script : "default_match";
  Result r = *g.script ? sandbox({"--script", kGolden + "/" + name + ".qsc"}) : sandbox({});
  EXPECT_EQ(r.status, g.status) << r.err;
  EXPECT_EQ(r.out, slurp(kGolden + "/" + name + ".out"));
  std::istringstream err(r.err);
  for (std::string line; std::getline(err, line);) EXPECT_EQ(line.rfind("sandbox: ", 0), 0u) << line;
  if (*g.stderrLine) {
    EXPECT_NE(r.err.find(std::string(g.stderrLine) + "\n"), std::string::npos) << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sandbox, GoldenScript,
    ::testing::Values(Golden{"", 0, "sandbox: tooltip: Set the boost amount to 50.000000%"},
                      Golden{"respawn_and_kickoff", 0, "sandbox: car Casey no boost component"},
                      Golden{"settings_page", 0, "sandbox: tooltip: Set the boost amount to 66.660004%"},
                      Golden{"rounding_ties", 0, "sandbox: car Ava boost 0.007812"}, Golden{"game_and_reload", 0, ""},
                      Golden{"expect_fails", 3,
                             "/expect_fails.qsc:10: expected boost of Ava 0.3333 (0.333299994), got 0.333300 "
                             "(0.333300024)"}),
    goldenName);

// [SECTION] One transcript

// The default match with stdout and stderr on one pipe, or on one terminal:
// what a person sees after `scripts/demo.sh` or `2>&1 | less`.
std::string bothStreams(bool terminal) {
  int reader = -1, writer = -1;
  std::string target;  // what stdout and stderr open: the terminal, or this pipe
  if (terminal) {
    reader = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (reader < 0 || grantpt(reader) != 0 || unlockpt(reader) != 0) return "no pseudo-terminal";
    target = ptsname(reader);
  } else {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return "no pipe";
    reader = fds[0];
    writer = fds[1];
    target = "/dev/fd/" + std::to_string(writer);
  }
  const pid_t pid = spawn({SANDBOX}, target, target);
  if (writer >= 0) close(writer);
  std::string out;
  char buf[4096];
  // A terminal's reader sees EIO once the last writer is gone.
  for (ssize_t n; (n = read(reader, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);)
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
  close(reader);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "\n(ended with status " + std::to_string(status) + ")";
  std::erase(out, '\r');
  return out;
}

TEST(SandboxTranscript, BothStreamsOnOneTerminalOrPipeInTheOrderTheyHappened) {
  const std::string expected = slurp(kGolden + "/default_match.transcript");
  for (bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "a pseudo-terminal" : "one pipe");
    EXPECT_EQ(bothStreams(terminal), expected);
  }
}

// [SECTION] Trace

TEST(SandboxTrace, WritesEveryHostCallAsOneJsonLine) {
  const std::string trace = testing::TempDir() + "trace_" + std::to_string(getpid()) + ".jsonl";
  spit(trace, "{\"an earlier run's\":1}\n");  // replaced, not appended to
  // From stdin, so that the lines' script lines name no folder of this machine.
  Result r = sandbox({"--script", "-", "--trace", trace}, slurp(kGolden + "/trace.qsc"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(trace), slurp(kGolden + "/trace.jsonl"));
}

// Each call carries the script line it belongs to, the calls of a hook and
// a timer that line's too, and a call in a draw the sandbox makes of its
// own says which: the check of the ui lines before the run, the finder's
// probe, the end picture; a draw a line asks for is not marked.
TEST(SandboxTrace, EachCallSaysItsScriptLineAndTheSandboxsOwnDraws) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string script, expr, shown;
  };
  const std::string logs = "[(c['line'], c['args'][0]) for c in calls if c['op'] == 'log']";
  const std::string getCvars = "sorted({(c['line'], c.get('draw', '')) for c in calls if c['op'] == 'getCvar'})";
  const Case cases[] = {
      {"a hook's and a timer's calls",
       {},
       "car Ava\nwait 0.125\n",
       logs,
       "[('load', 'Kelvora loaded!'), ('load', 'CVars registered!'), ('stdin:1', 'SpawnCar hook fired'), "
       "('stdin:1', 'Car: Ava'), ('stdin:2', 'Set boost to 100.000000% for car: Ava'), "
       "('stdin:2', 'Boost set to 100.000000% for respawned player: Ava'), ('unload', 'Kelvora unloaded!')]\n"},
      {"the check, a probe, a drawn line and the end picture",
       {"--screenshot", "picture"},
       "ui click \"Enable Boost Setter\"\ndraw\n",
       getCvars,
       "[('end', 'picture'), ('load', ''), ('stdin:1', ''), ('stdin:1', 'check'), ('stdin:1', 'probe'), "
       "('stdin:2', '')]\n"},
      {"the check draws for the first ui line",
       {},
       "car Ava\nui click \"Enable Boost Setter\"\n",
       getCvars,
       "[('load', ''), ('stdin:1', ''), ('stdin:2', ''), ('stdin:2', 'check'), ('stdin:2', 'probe')]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = testing::TempDir() + "marks_" + std::to_string(getpid());
    std::vector<std::string> args{"--script", "-", "--trace", base + ".jsonl"};
    for (const auto& a : c.args) args.push_back(a == "picture" ? base + ".png" : a);
    Result r = sandbox(args, c.script);
    ASSERT_EQ(r.status, 0) << r.err;
    Result py = jsonLines(base + ".jsonl", {"--print", c.expr});
    EXPECT_EQ(py.status, 0) << py.err;
    EXPECT_EQ(py.out, c.shown) << slurp(base + ".jsonl");
  }
}

// JSON has no inf or nan: such a float's value is a text, its bits exact,
// and the line parses.
TEST(SandboxTrace, FloatsWithoutANumberAreTexts) {
  const std::string probe = FIXTURE_DIR "/probe_plugin" MODULE_SUFFIX;
  const std::pair<const char*, const char*> cases[] = {{"inf", "{'float': 'inf', 'bits': '0x7f800000'}\n"},
                                                       {"-inf", "{'float': '-inf', 'bits': '0xff800000'}\n"},
                                                       {"nan", "{'float': 'nan', 'bits': '0x7fc00000'}\n"},
                                                       // A small one is a number, its exponent negative.
                                                       {"1e-5", "{'float': 9.99999975e-06, 'bits': '0x3727c5ac'}\n"}};
  for (const auto& [min, shown] : cases) {
    SCOPED_TRACE(min);
    const std::string trace = testing::TempDir() + "trace_inf_" + std::to_string(getpid()) + ".jsonl";
    Result r = sandbox({"--module", probe, "--script", "-", "--trace", trace}, "", {std::string("PROBE_MIN=") + min});
    ASSERT_EQ(r.status, 0) << r.err;
    Result py = jsonLines(trace, {"--print", "calls[2]['args'][5]"});
    EXPECT_EQ(py.status, 0) << py.err << slurp(trace);
    EXPECT_EQ(py.out, shown) << slurp(trace);
  }
}

// Owner names that are not UTF-8 keep their exact bytes in a form a JSON
// reader recovers (Python's surrogateescape), and every line parses: JSON's
// own escapes (backslash, quote, control characters) included.
TEST(SandboxTrace, NamesThatAreNotUtf8KeepTheirBytes) {
  const std::string trace = testing::TempDir() + "trace_bytes_" + std::to_string(getpid()) + ".jsonl";
  // A stray byte, an é, an encoded surrogate, an overlong three-byte form,
  // a three-byte form cut short, then a backslash, a quote, a tab and a
  // control character, and a euro sign and U+10FFFF in three and four bytes.
  const std::string owner =
      "bad\xffname\xc3\xa9\xed\xa0\x80\xe0\x80\x80\xe2\x82!\\\"\t\x01z\xe2\x82\xac\xf4\x8f\xbf\xbf";
  std::string quoted;
  for (char ch : owner) quoted += (ch == '\\' || ch == '"') ? std::string("\\") + ch : std::string(1, ch);
  Result r = sandbox({"--script", "-", "--trace", trace}, "car \"" + quoted + "\"\nwait 1\n");
  ASSERT_EQ(r.status, 0) << r.err;
  Result py =
      jsonLines(trace, {"--lines", "sorted({c['on'][4:] for c in calls if c.get('on', '').startswith('car ')})"});
  EXPECT_EQ(py.status, 0) << py.err;
  EXPECT_EQ(py.out, owner + "\n");
  EXPECT_NE(slurp(trace).find(
                "car bad\\udcffname\xc3\xa9\\udced\\udca0\\udc80\\udce0\\udc80\\udc80\\udce2\\udc82!\\\\\\\"\\t\\u0001z"
                "\xe2\x82\xac\xf4\x8f\xbf\xbf"),
            std::string::npos)
      << slurp(trace);
}

// A trace the disk cannot take: the match runs to its end, and the last
// line says the system's reason, with the status of an output lost.
TEST(SandboxTrace, ADiskThatIsFullIsSaidWithItsReason) {
  Result r = sandbox({"--trace", "/dev/full"});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.out, slurp(kGolden + "/default_match.out"));
  EXPECT_TRUE(r.err.ends_with("\nsandbox: cannot write trace file '/dev/full': No space left on device\n")) << r.err;
}

// [SECTION] The module's private copy

// The copy lies beside the module: a companion library the module finds
// through $ORIGIN is its own, and one of that name in the temporary folder
// never runs; an unusable temporary folder is no obstacle.
enum class Tmp { Planted, Missing, Noexec };
struct CopyCase {
  const char* name;
  Tmp tmp;
};
void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }
class SandboxModuleCopyTmp : public ::testing::TestWithParam<CopyCase> {};

TEST_P(SandboxModuleCopyTmp, LiesBesideTheModuleSoItsOwnLibrariesAreFound) {
  const std::string tmp = testing::TempDir() + "planted_" + std::to_string(getpid());
  std::filesystem::remove_all(tmp);
  std::filesystem::create_directories(tmp);
  std::filesystem::copy_file(FIXTURE_DIR "/planted/libcompanion_helper.so", tmp + "/libcompanion_helper.so");
  const std::string mark = tmp + "/planted-ran";
  const std::string module = FIXTURE_DIR "/companion/companion_plugin.so";
  std::string dir = tmp;
  if (GetParam().tmp == Tmp::Missing) dir = "/nonexistent/tmp";
  if (GetParam().tmp == Tmp::Noexec) {  // a temporary folder on a noexec mount, where the system can make one
    dir = tmp + "-noexec";
    std::filesystem::create_directories(dir);
    if (std::system(("mount -t tmpfs -o noexec,size=1m tmpfs " + dir + " 2>/dev/null").c_str()) != 0)
      GTEST_SKIP() << "no tmpfs can be mounted here";
  }
  Result r = sandbox({"--module", module, "--script", "-"}, "", {"TMPDIR=" + dir, "PLANTED_MARK=" + mark});
  if (GetParam().tmp == Tmp::Noexec) std::system(("umount " + dir).c_str());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Companion says 42\n");
  EXPECT_FALSE(std::filesystem::exists(mark)) << "the planted library ran";
}

INSTANTIATE_TEST_SUITE_P(SandboxModuleCopy, SandboxModuleCopyTmp,
                         ::testing::Values(CopyCase{"PlantedLibraryInTmp", Tmp::Planted},
                                           CopyCase{"TmpMissing", Tmp::Missing},
                                           CopyCase{"TmpOnANoexecMount", Tmp::Noexec}),
                         [](const ::testing::TestParamInfo<CopyCase>& row) { return std::string(row.param.name); });

// A run killed once its module is mapped leaves no copy behind (the copy
// goes as soon as the system has it loaded), even one killed while the
// module hangs in getPlugin; its worker process dies with it.
TEST(SandboxModuleCopy, NoCopyOutlivesAKilledRun) {
  const std::string dir = testing::TempDir() + "killed_" + std::to_string(getpid()), tmp = dir + "-tmp";
  for (const auto& d : {dir, tmp}) {
    std::filesystem::remove_all(d);
    std::filesystem::create_directories(d);
  }
  const std::string module = dir + "/plugin" MODULE_SUFFIX, hang = dir + "/hang" MODULE_SUFFIX;
  std::filesystem::copy_file(FIXTURE_DIR "/probe_plugin" MODULE_SUFFIX, module);
  std::filesystem::copy_file(FIXTURE_DIR "/fake_hang_in_get_plugin" MODULE_SUFFIX, hang);
  const std::string script = dir + "-long.qsc", out = dir + "-out", tmpEnv = "TMPDIR=" + tmp;
  std::string longScript;
  for (int i = 0; i < 100000; ++i) longScript += "kickoff\nwait 4\n";
  spit(script, longScript);
  auto start = [&](const std::string& mod) {
    return spawn({SANDBOX, "--module", mod, "--script", script}, out, "/dev/null", {tmpEnv});
  };
  auto entries = [](const std::string& d) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(d)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> both = {"hang" MODULE_SUFFIX, "plugin" MODULE_SUFFIX};
  for (int i = 0; i < 5; ++i) {
    const pid_t pid = start(module);
    ASSERT_TRUE(waitUntil([&] { return holds(out, "Probe loaded!\n"); }));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(entries(dir), both) << "run " << i;
  }
  // Killed while its worker hangs in getPlugin: the worker goes too.
  const pid_t pid = start(hang);
  std::string children = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
  ASSERT_TRUE(waitUntil([&] { return !slurp(children).empty(); }));
  const pid_t child = std::stoi(slurp(children));
  ASSERT_TRUE(waitUntil([&] { return holds("/proc/" + std::to_string(child) + "/maps", ".quarlen-sandbox-"); }));
  // Mapped is not yet loaded: the copy goes once the system's loader returns,
  // which a module hanging in getPlugin must not hold up.
  EXPECT_TRUE(waitUntil([&] { return entries(dir) == both; })) << "the worker's copy went once it was mapped";
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  // The worker dies with the sandbox (gone, or a zombie nobody reaps).
  EXPECT_TRUE(waitUntil([&] {
    const std::string stat = slurp("/proc/" + std::to_string(child) + "/stat");
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  })) << "the worker outlived the sandbox";
  EXPECT_EQ(entries(dir), both) << "nothing written after the kill";
  Result next = sandbox({"--module", module, "--script", "-"}, "", {tmpEnv});
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(entries(dir), both) << "the next run leaves none of its own";
  EXPECT_TRUE(entries(tmp).empty()) << "nothing in the temporary folder";
}

// A copy left beside a module by a run killed before it could remove its
// own goes with the next run there, whichever module it copied; the copy
// of a run still going stays, and so does every other file.
TEST(SandboxModuleCopy, ACopyOfARunThatIsGoneIsRemovedByTheNext) {
  const std::string dir = testing::TempDir() + "stale_" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string module = dir + "/plugin" MODULE_SUFFIX;
  std::filesystem::copy_file(FIXTURE_DIR "/probe_plugin" MODULE_SUFFIX, module);
  const std::string gone = std::to_string(std::stol(slurp("/proc/sys/kernel/pid_max")));  // no process has it
  const std::string going = std::to_string(getpid());
  const std::string mine = ".plugin.quarlen-sandbox-" + going + "-c" MODULE_SUFFIX;
  // The copy of a module named ".hidden" begins with two dots.
  for (const std::string& name :
       {".plugin.quarlen-sandbox-" + gone + "-a" MODULE_SUFFIX, ".other.quarlen-sandbox-" + gone + "-b" MODULE_SUFFIX,
        "..hidden.quarlen-sandbox-" + gone + "-d" MODULE_SUFFIX, mine, std::string("notes.txt")})
    spit((std::filesystem::path(dir) / name).string(), "x");
  Result r = run({SANDBOX, "--module", module, "--script", "-"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{mine, "notes.txt", "plugin" MODULE_SUFFIX}));
}

// A run in a container (a pid namespace of its own) sees no process with the
// number in another run's copy: a copy still in use outside is kept all the
// same. The run outside hangs while the system loads its module, so that its
// copy is there throughout.
TEST(SandboxModuleCopy, ARunInAContainerKeepsTheCopyOfARunOutsideIt) {
  const auto container = containerPrefix();
  if (!container) GTEST_SKIP() << "no pid namespace can be made here";
  const std::string dir = testing::TempDir() + "outside_" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string hang = dir + "/hang" MODULE_SUFFIX, module = dir + "/plugin" MODULE_SUFFIX;
  std::filesystem::copy_file(FIXTURE_DIR "/fake_hang_at_init" MODULE_SUFFIX, hang);
  std::filesystem::copy_file(FIXTURE_DIR "/probe_plugin" MODULE_SUFFIX, module);
  auto copies = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      if (e.path().filename().string().starts_with(".hang.quarlen-sandbox-")) names.push_back(e.path().filename());
    return names;
  };
  const pid_t outside = spawn({SANDBOX, "--module", hang}, dir + "-out", dir + "-err");
  const std::string children = "/proc/" + std::to_string(outside) + "/task/" + std::to_string(outside) + "/children";
  ASSERT_TRUE(waitUntil([&] { return !slurp(children).empty(); }));
  const std::string worker = "/proc/" + slurp(children).substr(0, slurp(children).find(' '));
  ASSERT_TRUE(waitUntil([&] { return holds(worker + "/maps", ".hang.quarlen-sandbox-"); }));
  const auto copy = copies();
  std::vector<std::string> args = *container;
  args.insert(args.end(), {SANDBOX, "--module", module, "--script", "-"});
  Result r = run(args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Probe loaded!\nProbe unloaded!\n");
  EXPECT_EQ(copies(), copy) << "the copy of the run outside is still there";
  kill(outside, SIGKILL);
  waitpid(outside, nullptr, 0);
  // The worker dies with the sandbox (gone, or a zombie nobody reaps).
  EXPECT_TRUE(waitUntil([&] {
    const std::string stat = slurp(worker + "/stat");
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  }));
}

// Where the module's folder takes no new file (here its name leaves no room
// for the copy's tag), the copy goes into a folder of the run's own in the
// temporary folder, and that folder goes with the run; one left by a run that
// is gone goes with the next, one of a run still going stays.
TEST(SandboxModuleCopy, WhereItsFolderTakesNoneAFolderOfTheRunsOwnGoesWithIt) {
  const std::string dir = testing::TempDir() + "nocopy_" + std::to_string(getpid()), tmp = dir + "-tmp";
  for (const auto& d : {dir, tmp}) {
    std::filesystem::remove_all(d);
    std::filesystem::create_directories(d);
  }
  const std::string name = std::string(240, 'm') + MODULE_SUFFIX;
  std::filesystem::copy_file(FIXTURE_DIR "/probe_plugin" MODULE_SUFFIX, dir + "/" + name);
  const std::string gone = std::to_string(std::stol(slurp("/proc/sys/kernel/pid_max")));  // no process has it
  const std::string going = "quarlen-sandbox-" + std::to_string(getpid()) + "-b";
  std::filesystem::create_directory(tmp + "/quarlen-sandbox-" + gone + "-a");
  std::filesystem::create_directory(tmp + "/" + going);
  spit(tmp + "/notes.txt", "x");
  Result r = sandbox({"--module", dir + "/" + name, "--script", "-"}, "", {"TMPDIR=" + tmp});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Probe loaded!\nProbe unloaded!\n");
  auto entries = [](const std::string& d) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(d)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  EXPECT_EQ(entries(dir), std::vector<std::string>{name});
  EXPECT_EQ(entries(tmp), (std::vector<std::string>{"notes.txt", going}));
}

// The run's files are fixed before the module runs: a module that changes
// directory in its load leaves a relative --config, --trace and --screenshot
// where the user named them, and its own relative --module is found again
// by the script's next `load`.
TEST(SandboxModuleCopy, AModuleChangingDirectoryMovesNoFileOfTheRun) {
  const std::string dir = testing::TempDir() + "chdir_" + std::to_string(getpid()), elsewhere = dir + "/elsewhere";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(elsewhere);
  std::filesystem::create_directories(dir + "/mod");
  std::filesystem::copy_file(FIXTURE_DIR "/probe_plugin" MODULE_SUFFIX, dir + "/mod/probe" MODULE_SUFFIX);
  spit(dir + "/rel.cfg", "probe_value 1\n");
  const std::string command = "cd " + dir + " && exec " + SANDBOX +
                              " --module mod/probe" MODULE_SUFFIX
                              " --config rel.cfg --trace rel.jsonl --screenshot rel.png --script -";
  Result r = run({"sh", "-c", command}, "set probe_value 7\nunload\nload\nexpect cvar probe_value 7\n",
                 {"PROBE_CHDIR=" + elsewhere});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "Probe loaded!\nProbe unloaded!\nProbe loaded!\nProbe unloaded!\n");
  EXPECT_EQ(slurp(dir + "/rel.cfg"), "probe_value \"7\"\n");
  const std::string trace = slurp(dir + "/rel.jsonl");
  EXPECT_NE(trace.find(R"("args":["Probe unloaded!"],"line":"unload"})"), std::string::npos) << trace;
  EXPECT_TRUE(std::filesystem::exists(dir + "/rel.png"));
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere)) << "nothing written where the module went";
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

// [SECTION] Help

// --help teaches the script language and the live window's input from the
// same tables docs/sandbox.md shows.
using Entry = std::pair<std::string, std::string>;  // usage, meaning

std::string squeeze(const std::string& text) {
  std::istringstream words(text);
  std::string out;
  for (std::string w; words >> w;) out += (out.empty() ? "" : " ") + w;
  return out;
}

// The rows of the markdown table under `header`, code marks and escapes off.
std::vector<Entry> docTable(const std::string& header) {
  std::vector<Entry> rows;
  std::istringstream md(slurp(SANDBOX_DOC));
  bool inTable = false;
  for (std::string line; std::getline(md, line);) {
    if (line == header) inTable = true;
    if (!inTable || line.rfind("| `", 0) != 0) {
      if (inTable && line.empty() && !rows.empty()) break;
      continue;
    }
    std::string plain;
    for (std::size_t i = 0; i < line.size(); ++i)
      if (line[i] != '`' && !(line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '|')) plain += line[i];
    const std::size_t mid = plain.find(" | ", 2);
    rows.emplace_back(squeeze(plain.substr(2, mid - 2)), squeeze(plain.substr(mid + 3, plain.size() - mid - 5)));
  }
  return rows;
}

// The entries --help lists after the line that begins with `intro`.
std::vector<Entry> helpList(const std::string& help, const std::string& intro) {
  std::vector<Entry> entries;
  std::istringstream out(help);
  bool inList = false;
  for (std::string line; std::getline(out, line);) {
    if (line.rfind(intro, 0) == 0) inList = true;
    if (!inList || line.rfind("  ", 0) != 0) {
      if (inList && !entries.empty() && line.empty()) break;
      continue;
    }
    if (line.rfind(std::string(28, ' '), 0) == 0 && !entries.empty())
      entries.back().second = squeeze(entries.back().second + " " + line);
    else
      entries.emplace_back(squeeze(line.substr(0, 28)), squeeze(line.substr(28)));
  }
  return entries;
}

// The usages the docs give their options, from the heads of their bullets
// ("- `--module FILE`: ..."), sorted.
std::vector<std::string> docOptions() {
  std::vector<std::string> usages;
  std::istringstream md(slurp(SANDBOX_DOC));
  for (std::string line; std::getline(md, line);) {
    if (line.rfind("- `--", 0) != 0) continue;
    const auto end = line.find('`', 3);
    usages.push_back(line.substr(3, end - 3));
  }
  std::sort(usages.begin(), usages.end());
  return usages;
}

// The synopsis: the first code block of the docs, and the help's first lines.
std::string docSynopsis() {
  const std::string md = slurp(SANDBOX_DOC);
  const auto start = md.find("```\n") + 4;
  return squeeze(md.substr(start, md.find("```", start) - start));
}

// --help's options and exit statuses are the docs' own.
TEST(SandboxHelp, ListsTheOptionsAndExitStatusesAsTheDocsDo) {
  Result r = sandbox({"--help"});
  EXPECT_EQ(r.status, 0);
  const std::string usage = r.out.substr(0, r.out.find("\n\n"));
  EXPECT_EQ("usage: " + docSynopsis(), squeeze(usage));

  std::vector<std::string> options;
  for (const auto& [option, meaning] : helpList(r.out, "Options:")) options.push_back(option);
  std::sort(options.begin(), options.end());
  EXPECT_EQ(options, docOptions());
  EXPECT_GE(options.size(), 10u);

  const auto statuses = docTable("| Status | Meaning |");
  EXPECT_GE(statuses.size(), 10u);
  EXPECT_EQ(helpList(r.out, "Exit statuses:"), statuses);

  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 100u) << "a terminal's width: " << line;
}

TEST(SandboxHelp, ListsEveryScriptCommandAndInputActionAsTheDocsDo) {
  Result r = sandbox({"--help"});
  EXPECT_EQ(r.status, 0);
  struct Language {
    const char* header;  // of the docs' table
    const char* intro;   // of the help's list
    std::size_t rows;
  };
  for (const Language& l :
       {Language{"| Command | Effect |", "A script is", 18}, Language{"| Action | Effect |", "Synthetic input", 8}}) {
    SCOPED_TRACE(l.header);
    const auto docs = docTable(l.header);
    EXPECT_GE(docs.size(), l.rows);
    EXPECT_EQ(helpList(r.out, l.intro), docs);
  }
  for (const char* form : {"+5", "+-5", "*2", "/2", "centre"}) EXPECT_NE(r.out.find(form), std::string::npos) << form;
}

// [SECTION] Bad input

// Each refusal before anything runs: its whole stderr, its status, and
// nothing on the console.
struct Refusal {
  const char* name;
  std::vector<std::string> args;
  Text script;
  int status;
  std::string err;                    // the whole of stderr
  std::vector<std::string> env = {};  // NAME=VALUE for the run
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

// Of this process: ctest runs each case in a process of its own, at once.
// Named once, when the table below is made (before the test's own scratch
// folder exists), and removed with the suite.
std::string ownFile(const char* name) { return testing::TempDir() + std::to_string(getpid()) + "_" + name; }
const std::string& badClickFile() {
  static const std::string file = ownFile("bad_click.txt");
  return file;
}
const std::string& badActionFile() {
  static const std::string file = ownFile("bad_action.txt");
  return file;
}
const std::string& badKeyFile() {
  static const std::string file = ownFile("bad_key.txt");
  return file;
}
const std::string& lostShotFile() {
  static const std::string file = ownFile("lost_shot.txt");
  return file;
}
const std::string& keptFile() {
  static const std::string file = ownFile("kept.cfg");
  return file;
}
const std::string& hardLinkFile() {  // another name of keptFile()
  static const std::string file = ownFile("kept_link.cfg");
  return file;
}
// A script of the test's own, so that a fault letting a screenshot over it
// spoils no file of the tree.
const std::string& scriptFile() {
  static const std::string file = ownFile("script.qsc");
  return file;
}
// Live inputs whose one line is refused for its argument: (file, text).
const std::pair<const char*, const char*> kBadArgumentInputs[] = {
    {"bad_frames.txt", "frames 2x\n"}, {"close_arg.txt", "close now\n"}, {"bare_await.txt", "await\n"}};
const std::string& badArgumentFile(const std::string& name) {
  static std::map<std::string, std::string> files;
  auto& file = files[name];
  if (file.empty()) file = ownFile(name.c_str());
  return file;
}

class SandboxRefusal : public ::testing::TestWithParam<Refusal> {
 protected:
  static void SetUpTestSuite() {
    spit(badClickFile(), "frames 2\nclick Nope\n");
    spit(badActionFile(), "wiggle\n");
    spit(badKeyFile(), "key sideways\n");
    spit(lostShotFile(), "frames 2\nscreenshot /nonexistent/line.png\nclose\n");
    spit(keptFile(), "");
    spit(scriptFile(), "kickoff\n");
    std::filesystem::remove(hardLinkFile());
    std::filesystem::create_hard_link(keptFile(), hardLinkFile());
    for (const auto& [name, text] : kBadArgumentInputs) spit(badArgumentFile(name), text);
  }
  static void TearDownTestSuite() {
    for (const auto* file : {&badClickFile(), &badActionFile(), &badKeyFile(), &lostShotFile(), &keptFile(),
                             &hardLinkFile(), &scriptFile()})
      std::filesystem::remove(*file);
    for (const auto& [name, text] : kBadArgumentInputs) std::filesystem::remove(badArgumentFile(name));
  }
};

TEST_P(SandboxRefusal, BeforeAnythingRuns) {
  const Refusal& c = GetParam();
  std::vector<std::string> args = c.args;
  args.insert(args.begin(), SANDBOX);
  Result r = run(args, c.script.str(), c.env);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.out, "") << "nothing may run";
}

const Refusal kRefusals[] = {
    {"UnknownCommand", {"--script", "-"}, "car Ava\njump\n", 2, "sandbox: stdin:2: unknown command 'jump'\n"},
    {"WorkerByHand",
     {"--worker"},
     "o\t--nonsense\n",
     2,
     "sandbox: --worker is not for people: the sandbox starts its worker process itself\n"},
    {"CarWithoutAName",
     {"--script", "-"},
     "car\n",
     2,
     "sandbox: stdin:1: car needs an owner name: car NAME [no-boost], or car null\n"},
    {"CarWithAStrayWord",
     {"--script", "-"},
     "car Ava boost\n",
     2,
     "sandbox: stdin:1: car takes a name and at most 'no-boost': car NAME [no-boost]\n"},
    {"NullCarWithAName",
     {"--script", "-"},
     "car null Ava\n",
     2,
     "sandbox: stdin:1: car takes a name and at most 'no-boost': car NAME [no-boost]\n"},
    {"KickoffWithAnArgument", {"--script", "-"}, "kickoff now\n", 2, "sandbox: stdin:1: too many arguments: kickoff\n"},
    {"UnknownExpectation",
     {"--script", "-"},
     "car Ava\nexpect speed Ava 1\n",
     2,
     "sandbox: stdin:2: unknown expectation 'speed': boost, cvar or log\n"},
    {"ExpectAlone", {"--script", "-"}, "expect\n", 2, "sandbox: stdin:1: unknown expectation '': boost, cvar or log\n"},
    {"WaitWithoutSeconds", {"--script", "-"}, "wait\n", 2, "sandbox: stdin:1: missing argument: wait SECONDS\n"},
    {"WaitWithAWord", {"--script", "-"}, "wait soon\n", 2, "sandbox: stdin:1: bad number of seconds 'soon'\n"},
    {"WaitInHexadecimal", {"--script", "-"}, "wait 0x1p-3\n", 2, "sandbox: stdin:1: bad number of seconds '0x1p-3'\n"},
    {"DragToAWord",
     {"--script", "-"},
     "ui drag \"Boost Amount (%)\" lots\n",
     2,
     "sandbox: stdin:1: bad number 'lots'\n"},
    {"UnterminatedQuote", {"--script", "-"}, "car \"Ava\n", 2, "sandbox: stdin:1: unterminated quoted text\n"},
    {"UnloadTwice", {"--script", "-"}, "unload\nunload\n", 2, "sandbox: stdin:2: unload with no module loaded\n"},
    {"LoadWhileLoaded",
     {"--script", "-"},
     "load\n",
     2,
     "sandbox: stdin:1: load with the module loaded already; unload it first\n"},
    {"ExpectOnARemovedCar",
     {"--script", "-"},
     "car Ava\nremove Ava\nexpect boost Ava 1\n",
     2,
     "sandbox: stdin:3: no car owned by 'Ava' in the match here\n"},
    {"UnknownUiAction",
     {"--script", "-"},
     "ui wiggle x\n",
     2,
     "sandbox: stdin:1: unknown ui action 'wiggle': click, drag, type, select, hover, key or list\n"},
    {"MissingScript",
     {"--script", "/nonexistent/match.qsc"},
     "",
     2,
     "sandbox: cannot read script '/nonexistent/match.qsc': no such file\n"},
    {"ScriptIsADirectory",
     {"--script", testing::TempDir()},
     "",
     2,
     "sandbox: cannot read script '" + testing::TempDir() + "': it is a directory\n"},
    {"ScriptPastItsBound",
     {"--script", "-"},
     +[] { return std::string(16u << 20, '#') + "\n"; },
     2,
     "sandbox: cannot read script 'stdin': it is longer than 16 MiB\n"},
    {"ScriptThatCannotBeRead",
     {"--script", "/proc/self/mem"},
     "",
     2,
     "sandbox: cannot read script '/proc/self/mem': Input/output error\n"},
    {"NulByteInTheScript",
     {"--script", "-"},
     std::string("car Ava\ncar \"A\0b\"\n", 16),
     2,
     "sandbox: stdin:2: a NUL byte in the line: a script is text\n"},
    {"WaitsPastTheClock",
     {"--script", "-"},
     "wait 999999999\nwait 0.5\nwait 0.5\nwait 0.125\n",
     2,
     "sandbox: stdin:4: the waits would take the clock past 1000000000 seconds in all, where the timers' eighth of "
     "a "
     "second is no longer exact\n"},
    {"WaitsOverflowingTheClock",
     {"--script", "-"},
     "wait 1e308\nwait 1e308\n",
     2,
     "sandbox: stdin:1: the waits would take the clock past 1000000000 seconds in all, where the timers' eighth of "
     "a "
     "second is no longer exact\n"},
    {"UnknownOption", {"--bogus"}, "", 2, "sandbox: command line: unknown argument '--bogus'; see --help\n"},
    {"GuiInputWithoutGui", {"--gui-input", badActionFile()}, "", 2, "sandbox: command line: --gui-input needs --gui\n"},
    {"WatchWithoutGui", {"--watch"}, "", 2, "sandbox: command line: --watch needs --gui\n"},
    {"NegativeWait", {"--script", "-"}, "wait -1\n", 2, "sandbox: stdin:1: bad number of seconds '-1'\n"},
    {"TextAfterAClosingQuote",
     {"--script", "-"},
     "car \"Ava\"x\n",
     2,
     "sandbox: stdin:1: a closing quote must end the word\n"},
    {"TraceInAMissingFolder",
     {"--trace", "/nonexistent/trace.jsonl"},
     "",
     4,
     "sandbox: cannot write trace file '/nonexistent/trace.jsonl': its folder does not exist\n"},
    {"TraceIsADirectory",
     {"--trace", testing::TempDir()},
     "",
     4,
     "sandbox: cannot write trace file '" + testing::TempDir() + "': it is a directory\n"},
    {"ScreenshotInAMissingFolder",
     {"--screenshot", "/nonexistent/page.png"},
     "",
     4,
     "sandbox: cannot write screenshot '/nonexistent/page.png': its folder does not exist\n"},
    {"ScreenshotLineInAMissingFolder",
     {"--gui", "--gui-input", lostShotFile()},
     "",
     4,
     "sandbox: " + lostShotFile() + ":2: cannot write screenshot '/nonexistent/line.png': its folder does not exist\n"},
    {"ScreenshotBelowOpenGL33",
     {"--screenshot", testing::TempDir() + "gl32.png"},
     "",
     4,
     "sandbox: offscreen rendering: cannot make an OpenGL 3.3 core context current; no screenshot can be written "
     "to '" +
         testing::TempDir() + "gl32.png'\n",
     {"MESA_GL_VERSION_OVERRIDE=3.2"}},
    {"GuiWithoutADisplay",
     {"--gui"},
     "",
     2,
     "sandbox: cannot open a window: no display (set DISPLAY, or run under xvfb-run)\n",
     {"DISPLAY=", "WAYLAND_DISPLAY="}},
    {"OptionWithoutItsValue", {"--module"}, "", 2, "sandbox: command line: --module needs a value; see --help\n"},
    {"OptionWithAnEmptyValue", {"--trace", ""}, "", 2, "sandbox: command line: --trace needs a value; see --help\n"},
    {"OptionGivenTwice", {"--script", "-", "--script", "-"}, "", 2, "sandbox: command line: --script given twice\n"},
    {"ClickOnNoWidget",
     {"--gui", "--gui-input", badClickFile()},
     "",
     2,
     "sandbox: " + badClickFile() +
         ":2: the live window has no button or checkbox 'Nope'; its buttons and checkboxes: 'Add car', 'with "
         "boost', "
         "'Kickoff', 'Game running', 'Unload', 'Load', 'Reload'\n"},
    {"UnknownLiveAction",
     {"--gui", "--gui-input", badActionFile()},
     "",
     2,
     "sandbox: " + badActionFile() +
         ":1: unknown live-window action 'wiggle': click, type, key, frames, await, await-log, screenshot or "
         "close\n"},
    {"BadKey",
     {"--gui", "--gui-input", badKeyFile()},
     "",
     2,
     "sandbox: " + badKeyFile() + ":1: key is up, down or enter\n"},
    {"BadFrameCount",
     {"--gui", "--gui-input", badArgumentFile("bad_frames.txt")},
     "",
     2,
     "sandbox: " + badArgumentFile("bad_frames.txt") + ":1: bad number of frames '2x'\n"},
    {"ArgumentToAnActionWithout",
     {"--gui", "--gui-input", badArgumentFile("close_arg.txt")},
     "",
     2,
     "sandbox: " + badArgumentFile("close_arg.txt") + ":1: close takes no argument\n"},
    {"ActionWithoutItsArgument",
     {"--gui", "--gui-input", badArgumentFile("bare_await.txt")},
     "",
     2,
     "sandbox: " + badArgumentFile("bare_await.txt") + ":1: await takes one argument\n"},
    {"ConfigAndTraceOneFile",
     {"--config", testing::TempDir() + "twice.cfg", "--trace", testing::TempDir() + "twice.cfg"},
     "",
     2,
     "sandbox: command line: --config and --trace name the same file '" + testing::TempDir() + "twice.cfg'\n"},
    {"ConfigAndTraceOneFileByTwoLinks",
     {"--config", keptFile(), "--trace", hardLinkFile()},
     "",
     2,
     "sandbox: command line: --config and --trace name the same file '" + hardLinkFile() + "'\n"},
    {"ScriptAndScreenshotOneFile",
     {"--script", scriptFile(), "--screenshot",
      testing::TempDir() + "./" + scriptFile().substr(testing::TempDir().size())},
     "",
     2,
     "sandbox: command line: --script and --screenshot name the same file '" + testing::TempDir() + "./" +
         scriptFile().substr(testing::TempDir().size()) + "'\n"},
    {"ProbeWithoutItsModule",
     {"--probe-module"},
     "",
     2,
     "quarlen-sandbox: --probe-module takes a module file and its name\n"},
    {"MissingModule",
     {"--module", "/nonexistent/Kelvora.so"},
     "",
     1,
     "sandbox: cannot load module '/nonexistent/Kelvora.so': no such file\n"},
};

INSTANTIATE_TEST_SUITE_P(Input, SandboxRefusal, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& row) { return std::string(row.param.name); });

TEST(SandboxInput, DamagedModulesAreRefusedBeforeAnythingRuns) {
  const std::string garbage = testing::TempDir() + "corrupt.so";
  spit(garbage, "not a module\n");
  Result corrupt = sandbox({"--module", garbage});
  EXPECT_EQ(corrupt.status, 1);
  EXPECT_EQ(corrupt.err.rfind("sandbox: cannot load module '" + garbage + "': not a loadable library (", 0), 0u)
      << corrupt.err;
  EXPECT_EQ(corrupt.out, "");

  // Cut inside its first loadable segment: refused by its structure, no signal.
  const std::string cut = testing::TempDir() + "cut.so";
  spit(cut, slurp(KELVORA_MODULE).substr(0, 5000));
  Result cutShort = sandbox({"--module", cut});
  EXPECT_EQ(cutShort.status, 1);
  const std::string start = "sandbox: cannot load module '" + cut + "': not a loadable library (its loadable segment ";
  const std::string end = ") lies past the end of the file at byte 5000)\n";
  EXPECT_EQ(cutShort.err.substr(0, start.size()), start) << cutShort.err;
  ASSERT_GE(cutShort.err.size(), end.size());
  EXPECT_EQ(cutShort.err.substr(cutShort.err.size() - end.size()), end) << cutShort.err;
}

// What the module writes to stderr in its load passes through the sandbox
// whole, however much, and made safe for a terminal; an exit of its own in
// the load is a failed load.
TEST(SandboxInput, TheModulesOutputPassesThroughEscaped) {
  const std::string probe = FIXTURE_DIR "/probe_plugin" MODULE_SUFFIX;
  Result chatty = sandbox({"--module", probe, "--script", "-"}, "", {"PROBE_CHATTER=200000"});
  EXPECT_EQ(chatty.status, 0) << chatty.err.substr(chatty.err.size() - std::min<std::size_t>(chatty.err.size(), 400));
  EXPECT_EQ(chatty.out, "Probe loaded!\nProbe unloaded!\n");
  EXPECT_EQ(chatty.err.size(), 200000u) << "one load's chatter, once";

  Result gaveUp = sandbox({"--module", probe, "--script", "-"}, "", {"PROBE_EXIT=3"});
  EXPECT_EQ(gaveUp.status, 1);
  EXPECT_EQ(gaveUp.err, "probe: giving up\nsandbox: cannot load module '" + probe +
                            "': its load in the worker process exited with status 3 (an exit of the module's own) at "
                            "the module's first load, in onLoad\n");
  EXPECT_EQ(gaveUp.out, "");
  // Its last words without a line break still come out, as a line of their own.
  Result bare = sandbox({"--module", probe, "--script", "-"}, "", {"PROBE_EXIT=3", "PROBE_EXIT_BARE=1"});
  EXPECT_EQ(bare.err, "probe: giving up\nsandbox: cannot load module '" + probe +
                          "': its load in the worker process exited with status 3 (an exit of the module's own) at the "
                          "module's first load, in onLoad\n");

  // What a module prints reaches the terminal escaped: no screen cleared,
  // no terminal retitled.
  Result hostile = sandbox({"--module", probe, "--script", "-"}, "",
                           {"PROBE_EXIT=3",
                            "PROBE_EXIT_TEXT=\033[2J\033]0;owned\a\t\xc2\x9b"
                            "1m \x9b"
                            "2J \xe2\x80\x94 \xc2\x80\xc2\x9f\xc2\xa0\r"});
  EXPECT_EQ(hostile.status, 1);
  // C1 controls run from U+0080 to U+009F; a no-break space is text.
  EXPECT_EQ(
      hostile.err,
      "\\x1b[2J\\x1b]0;owned\\x07\t\\xc2\\x9b1m \\x9b2J \xe2\x80\x94 \\xc2\\x80\\xc2\\x9f\xc2\xa0\nsandbox: cannot "
      "load module '" +
          probe +
          "': its load in the worker process exited with status 3 (an exit of the module's own) at the module's first "
          "load, in onLoad\n");
}

// Without a script, a module other than Kelvora plays the neutral match:
// Kelvora's default match asks for Kelvora's page.
TEST(SandboxInput, AnotherModuleWithoutAScriptPlaysTheNeutralMatch) {
  Result r = sandbox({"--module", FIXTURE_DIR "/probe_plugin" MODULE_SUFFIX});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Probe loaded!\nProbe unloaded!\n");
  EXPECT_EQ(r.err, "sandbox: car Ava boost 0.000000\nsandbox: cvar probe_value 0\n");
}

// A `load` in a script that cannot load the module file is a failed load,
// status 1, with the script's line.
TEST(SandboxInput, AFailedLoadInAScriptEndsAsAFailedLoad) {
  const std::string module = testing::TempDir() + "cut_on_unload_" + std::to_string(getpid()) + MODULE_SUFFIX;
  std::filesystem::copy_file(FIXTURE_DIR "/probe_plugin" MODULE_SUFFIX, module,
                             std::filesystem::copy_options::overwrite_existing);
  Result r =
      sandbox({"--module", module, "--script", "-"}, "unload\nload\nkickoff\n", {"PROBE_CUT_ON_UNLOAD=" + module});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "sandbox: stdin:2: cannot load module '" + module + "': not a loadable library (the file is empty)\n");
  EXPECT_EQ(r.out, "Probe loaded!\nProbe unloaded!\n");
}

// One file named twice is refused before it exists, whatever the spelling:
// another relative form, the absolute path, a "..", a dangling symlink.
TEST(SandboxInput, OneFileNamedTwiceBeforeItExistsIsRefused) {
  const std::string dir = testing::TempDir() + "twice_" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir + "/sub");
  std::filesystem::create_symlink("n.cfg", dir + "/link");
  for (const std::string& other :
       {std::string("./n.cfg"), dir + "/n.cfg", std::string("sub/../n.cfg"), std::string("link")}) {
    SCOPED_TRACE(other);
    std::string command = "cd " + dir + " && exec ";
    command += std::string(SANDBOX) + " --config n.cfg --trace " + other;
    Result r = run({"sh", "-c", command});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "sandbox: command line: --config and --trace name the same file '" + other + "'\n");
    EXPECT_FALSE(std::filesystem::exists(dir + "/n.cfg")) << "nothing made";
  }
}

// A byte-order mark at the start is skipped and CRLF line ends read as LF:
// a script saved by a Windows editor runs as it reads.
TEST(SandboxInput, ByteOrderMarkAndCrlfReadAsPlainText) {
  for (const char* script :
       {"\xEF\xBB\xBFkickoff\nexpect log \"Kickoff event triggered, scheduling boost update...\"\n",
        "kickoff\r\nexpect log \"Kickoff event triggered, scheduling boost update...\"\r\n"}) {
    SCOPED_TRACE(script);
    Result r = sandbox({"--script", "-"}, script);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "Kelvora loaded!\nCVars registered!\nKickoff event triggered, scheduling boost update...\n"
              "Kelvora unloaded!\n");
  }
}

TEST(SandboxInput, RuntimeProblemsNameTheLine) {
  const std::string probe = FIXTURE_DIR "/probe_plugin" MODULE_SUFFIX;
  const std::string kelvora = "Kelvora loaded!\nCVars registered!\nKelvora unloaded!\n";
  const struct {
    std::string module, script, err, out;
  } cases[] = {
      {"", "set no_such_cvar 1\n", "stdin:1: no console variable 'no_such_cvar'", kelvora},
      // A ui line the page had before the module went.
      {"", "unload\nui click \"Enable Boost Setter\"\n", "stdin:2: no plugin is loaded", kelvora},
      {probe, "ui click Anything\n", "stdin:1: the plugin has no settings page", "Probe loaded!\nProbe unloaded!\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    std::vector<std::string> args{"--script", "-"};
    if (!c.module.empty()) args.insert(args.end(), {"--module", c.module});
    Result r = sandbox(args, c.script);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "sandbox: " + c.err + "\n");
    EXPECT_EQ(r.out, c.out);
  }
}

// A variable that holds a text is checked as a text.
TEST(SandboxInput, ExpectCvarComparesATextThatIsNoNumber) {
  Result r =
      sandbox({"--script", "-"},
              "set cool_distance fast\nexpect cvar cool_distance fast\nexpect cvar cool_distance \"fast lane\"\n");
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "sandbox: stdin:3: expected cvar cool_distance \"fast lane\", got \"fast\"\n");
}

// Each expect log takes a line logged since the one before it: a line
// logged once meets one expectation.
TEST(SandboxInput, ExpectLogTakesEachLineOnce) {
  Result r = sandbox({"--script", "-"}, "car Ava\nexpect log \"Car: Ava\"\nexpect log \"Car: Ava\"\n");
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "sandbox: stdin:3: expected log \"Car: Ava\", got no new line\n");
}

// The page's widgets are known once it has been drawn: a ui line that cannot
// work on them is refused before any line of the script runs.
struct UiLine {
  const char* name;
  std::string script, err;
};
void PrintTo(const UiLine& c, std::ostream* os) { *os << c.name; }
class SandboxUiLine : public ::testing::TestWithParam<UiLine> {};

TEST_P(SandboxUiLine, IsCheckedAgainstThePageBeforeAnyRuns) {
  const UiLine& c = GetParam();
  Result r = sandbox({"--script", "-"}, c.script);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.out, "Kelvora loaded!\nCVars registered!\nKelvora unloaded!\n") << "no line of the script may run";
}

const UiLine kUiLines[] = {
    {"NoSuchWidget", "kickoff\nui click \"No Such Widget\"\n",
     "sandbox: stdin:2: the settings page has no widget 'No Such Widget'; its widgets: 'Enable Boost Setter', "
     "'Boost Amount (%)'\n"},
    {"DragOfACheckbox", "car Ava\nui drag \"Enable Boost Setter\" 5\n",
     "sandbox: stdin:2: ui drag needs a slider; 'Enable Boost Setter' is none (ui click works it)\n"},
    {"TypeIntoACheckbox", "ui type \"Enable Boost Setter\" 5\n",
     "sandbox: stdin:1: ui type needs a slider or a text field; 'Enable Boost Setter' is none (ui click works it)\n"},
    {"LettersIntoASlider", "ui type \"Boost Amount (%)\" abc\n",
     "sandbox: stdin:1: the slider's text entry would not take 'abc': it lets only 0-9 . + - * / e E through\n"},
    {"NoNumberIntoASlider", "ui type \"Boost Amount (%)\" *\n",
     "sandbox: stdin:1: the slider's text entry would not take '*': no number in it\n"},
    {"SelectOnASlider", "ui select \"Boost Amount (%)\" 5\n",
     "sandbox: stdin:1: ui select needs a combo or a list box; 'Boost Amount (%)' is none\n"},
};
INSTANTIATE_TEST_SUITE_P(SandboxInput, SandboxUiLine, ::testing::ValuesIn(kUiLines),
                         [](const ::testing::TestParamInfo<UiLine>& row) { return std::string(row.param.name); });

// A plugin author's long page of every common widget kind: each widget is
// reached by its label, in its own units, and the page is drawn only as the
// lines need (the fixture logs its draws at unload).
struct LongPage {
  const char* name;
  std::string module, script, out, err;
  int status;
  long mostDraws;
  std::vector<std::string> env = {};
};
void PrintTo(const LongPage& c, std::ostream* os) { *os << c.name; }

const std::string kPage = FIXTURE_DIR "/page_plugin" MODULE_SUFFIX;

class SandboxLongPage : public ::testing::TestWithParam<LongPage> {};

TEST_P(SandboxLongPage, IsReachedWidgetByWidget) {
  const LongPage& c = GetParam();
  std::vector<std::string> args{SANDBOX, "--script", "-"};
  if (!c.module.empty()) args.insert(args.end(), {"--module", c.module});
  Result r = run(args, c.script, c.env);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, c.err);
  const std::string loaded = c.module.empty() ? "Kelvora loaded!\nCVars registered!\n" : "Page loaded!\n";
  ASSERT_EQ(r.out.rfind(loaded + c.out, 0), 0u) << "the console:\n" << r.out;
  if (c.module.empty()) return;
  long draws = 0;
  EXPECT_EQ(std::sscanf(r.out.c_str() + loaded.size() + c.out.size(), "page drawn %ld times", &draws), 1) << r.out;
  EXPECT_LE(draws, c.mostDraws);
}

const LongPage kLongPage[] = {
    {"EveryKindInTurn", kPage,
     "ui click \"Reset  all\"\nui click \"Save\"\nui drag \"Delay (s)\" 3\nui type \"Name\" Blake\n"
     "ui select \"Fruit\" Cherry\nui type \"Count\" 7\nui click \"Wild\"\nui click \"Apply##again\"\n",
     "reset\nsave\ndelay 3\nname Blake\nfruit Cherry\ncount 7\nmode 1\napply again\n", "", 0, 80},
    {"NestedAndHidden", kPage,
     "ui select \"Colour\" Blue\nui click \"Count/+\"\nui click \"##left\"\nui click \"##hidden\"\n"
     "ui type \"Gain\" 2.25\nui drag \"Steps\" 40\nui click \"Advanced\"\nui drag \"Depth\" 1.5\n"
     "ui click \"Details\"\nui click \"Details/Verbose\"\n",
     "colour Blue\ncount 3\nleft\nhidden\ngain 2.25\nsteps 40\ndepth 1.5\nverbose 1\n", "", 0, 120},
    {"TwoButtonsOfOneLabel", kPage, "ui click \"Apply\"\nui click \"Apply##again\"\n", "apply\napply again\n", "", 0,
     20},
    {"SmallButtonWithLettersBelowTheLine", kPage, "ui click \"Small print\"\n", "small\n", "", 0, 20},
    {"NoSuchWidget", kPage, "ui click \"Depth\"\n", "",
     "sandbox: stdin:1: the settings page has no widget 'Depth'; its widgets: 'Sound', 'Calm', 'Wild', "
     "'Delay (s)', 'Level', 'Speed', 'Steps', 'Name', 'Count', '-', '+', 'Gain', 'Fruit', 'Colour', 'Red', "
     "'Apply[1]', 'Reset  all', 'Apply[2]', 'Small print', 'Advanced', 'Details', 'Save'\n",
     2, 5},
    {"NoSuchItem", kPage, "ui select \"Fruit\" Mango\n", "", "sandbox: stdin:1: 'Fruit' has no item 'Mango' to pick\n",
     2, 20},
    {"DragPastTheEnd", kPage, "ui drag \"Delay (s)\" 12\n", "delay 10\n",
     "sandbox: stdin:1: ui drag takes 'Delay (s)' only as far as 10, as a mouse on the slider can; use ui type\n", 2,
     20},
    {"DragPastKelvorasEnd", "", "ui drag \"Boost Amount (%)\" 150\n", "",
     "sandbox: stdin:1: ui drag takes 'Boost Amount (%)' only as far as 100, as a mouse on the slider can; use ui "
     "type\n",
     2, 0},
    // What can never work is said once, on stderr, and the run goes on.
    {"WhatCanNeverWork",
     kPage,
     "",
     "",
     "sandbox: the module hooks \"Function TAGame.GameEvent_TA.AddCars\", which no game function has: "
     "it never fires\nsandbox: the module asks for console variable 'page_delai', which nobody registered (the "
     "nearest registered: 'page_delay')\n",
     0,
     5,
     {"PAGE_ODD=1"}},
    {"TwoLettersSwappedAreStillNear",
     kPage,
     "",
     "",
     "sandbox: the module hooks \"Function TAGame.GameEvent_TA.AddCars\", which no game function has: "
     "it never fires\nsandbox: the module asks for console variable 'page_dleay', which nobody registered (the "
     "nearest registered: 'page_delay')\n",
     0,
     5,
     {"PAGE_ODD=1", "PAGE_ASK=page_dleay"}},
    {"AnotherModulesVariableIsNearNone",
     kPage,
     "",
     "",
     "sandbox: the module hooks \"Function TAGame.GameEvent_TA.AddCars\", which no game function has: "
     "it never fires\nsandbox: the module asks for console variable 'cool_distance', which nobody registered\n",
     0,
     5,
     {"PAGE_ODD=1", "PAGE_ASK=cool_distance"}},
    // A descriptor the host would not read as it is: the module loads, and
    // loaded again says nothing new.
    {"OddDescriptorSaidOnce", FIXTURE_DIR "/page_odd_short" MODULE_SUFFIX, "unload\nload\n",
     "page drawn 0 times\nPage loaded!\n",
     "sandbox: the module gives its version as \"1.2\", which is not four dot-separated numbers (\"1.0.0.0\")\n"
     "sandbox: the module gives its kind as 7, which the host does not know (it knows 1)\n",
     0, 5},
    {"VersionWithAWord", FIXTURE_DIR "/page_odd_word" MODULE_SUFFIX, "", "",
     "sandbox: the module gives its version as \"1.0.0.x\", which is not four dot-separated numbers "
     "(\"1.0.0.0\")\n",
     0, 5},
};
INSTANTIATE_TEST_SUITE_P(SandboxInput, SandboxLongPage, ::testing::ValuesIn(kLongPage),
                         [](const ::testing::TestParamInfo<LongPage>& row) { return std::string(row.param.name); });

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
    Result named = ::run({SANDBOX, "--module", misbehave, "--config", file, "--script", "-"},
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

// [SECTION] The live window

struct Png {
  int w = 0, h = 0;
  std::vector<unsigned char> px;
  explicit Png(const std::string& file) {
    int n = 0;
    if (unsigned char* d = stbi_load(file.c_str(), &w, &h, &n, 4)) {
      px.assign(d, d + static_cast<std::ptrdiff_t>(w) * h * 4);
      stbi_image_free(d);
    }
  }
  std::size_t at(int x, int y, int c) const {
    return (static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)) * 4 +
           static_cast<std::size_t>(c);
  }
  bool differs(const Png& o, int x0, int y0, int x1, int y1) const {
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x)
        for (int c = 0; c < 4; ++c)
          if (px[at(x, y, c)] != o.px[at(x, y, c)]) return true;
    return false;
  }
};

// Where the page's widget lies, from the same page in a headless settings
// window (the live window puts the settings window at the same place).
std::optional<sandbox::SettingsHost::Rect> widgetRect(const std::string& label) {
  sandbox::World& world = sandbox::World::get();
  world.reset();
  auto plugin = sandbox::LoadedPlugin::load(KELVORA_MODULE, world);
  sandbox::SettingsHost host;
  host.attach(plugin->settings());
  auto rect = host.locate(label);
  host.attach(nullptr);
  plugin->unload();
  return rect;
}

// The live window runs under Xvfb.
bool haveXvfb() { return std::system("command -v xvfb-run >/dev/null 2>&1") == 0; }
std::vector<std::string> underXvfb(std::vector<std::string> args) {
  args.insert(args.begin(), SANDBOX);
  auto xvfb = harness::underOwnDisplay();
  args.insert(args.begin(), xvfb.begin(), xvfb.end());
  return args;
}

// The live window's tests: each under an Xvfb of its own (underOwnDisplay), skipped
// where there is none to start.
class SandboxLiveWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveXvfb()) GTEST_SKIP() << "xvfb-run is not installed";
  }
};

// [SECTION] Headless screenshots

// --screenshot without a window ends with the run's status and writes the
// settings window, with a page and without one.
struct Shot {
  const char* name;
  std::vector<std::string> args;
  std::string script;
  int status;
  int height = sandbox::SettingsHost::kHeight;
  std::vector<std::string> env = {};  // NAME=VALUE for the run
};
void PrintTo(const Shot& c, std::ostream* os) { *os << c.name; }
class SandboxShot : public ::testing::TestWithParam<Shot> {};

TEST_P(SandboxShot, EndsWithTheRunsStatusAndWritesThePicture) {
  const Shot& c = GetParam();
  const std::string png = testing::TempDir() + "shot_" + std::to_string(getpid()) + ".png";
  auto args = c.args;
  args.insert(args.end(), {"--screenshot", png});
  Result r = sandbox(args, c.script, c.env);
  EXPECT_EQ(r.status, c.status) << r.err;
  const Png shot(png);
  EXPECT_EQ(shot.w, sandbox::SettingsHost::kWidth);
  EXPECT_EQ(shot.h, c.height);
}

const Shot kShots[] = {
    {"DefaultMatch", {}, "", 0},
    {"AModuleWithoutASettingsPage",
     {"--module", FIXTURE_DIR "/probe_plugin" MODULE_SUFFIX, "--script", "-"},
     "kickoff\n",
     0},
    {"AFailedExpectation", {"--script", "-"}, "expect cvar cool_distance 1\n", 3},
    {"APageLongerThanTheWindowEveryRow", {"--module", kPage, "--script", "-"}, "", 0, 454},
    // The least the headless picture needs: a driver that gives OpenGL 3.3 core and no more.
    {"ADriverOfOpenGL33Only", {}, "", 0, sandbox::SettingsHost::kHeight, {"MESA_GL_VERSION_OVERRIDE=3.3"}},
};
INSTANTIATE_TEST_SUITE_P(SandboxScreenshot, SandboxShot, ::testing::ValuesIn(kShots),
                         [](const ::testing::TestParamInfo<Shot>& row) { return std::string(row.param.name); });

// A picture shows the page as a player sees it once done: the mouse gone
// from it after a drag, a click or typing (the same picture as after a
// draw), resting on the widget with its tooltip after a hover.
TEST(SandboxScreenshot, TheMouseLeavesThePageUnlessItHovers) {
  const std::string slider = "\"Boost Amount (%)\"";
  auto shot = [&](const std::string& name, const std::string& script) {
    const std::string png = testing::TempDir() + "mouse_" + name + "_" + std::to_string(getpid()) + ".png";
    Result r = sandbox({"--script", "-", "--screenshot", png}, script);
    EXPECT_EQ(r.status, 0) << r.err;
    return Png(png);
  };
  const Png dragged = shot("drag", "ui drag " + slider + " 42\n");
  const Png drawn = shot("draw", "ui drag " + slider + " 42\ndraw\n");
  const Png typed = shot("type", "ui type " + slider + " 42\n");
  const Png hovered = shot("hover", "ui drag " + slider + " 42\nui hover " + slider + "\n");
  ASSERT_EQ(dragged.w, sandbox::SettingsHost::kWidth);
  ASSERT_EQ(drawn.w, dragged.w);
  EXPECT_FALSE(dragged.differs(drawn, 0, 0, dragged.w, dragged.h)) << "no tooltip, no hover after a drag";
  EXPECT_FALSE(typed.differs(drawn, 0, 0, typed.w, typed.h)) << "no tooltip, no hover after typing";
  EXPECT_TRUE(hovered.differs(drawn, 0, 0, hovered.w, hovered.h)) << "the tooltip after a hover";
}

// The live window under Xvfb: a click on the page's checkbox changes the
// check mark in the window's picture, and the settings window above and
// beside it stays as it was.
// The live window's input is read once, by the sandbox, and handed to the
// worker with the script: a FIFO written once is read once, and a file
// changed after the start changes nothing of the run.
TEST_F(SandboxLiveWindow, ItsInputIsReadOnce) {
  const std::string dir = testing::TempDir() + "input_" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  const std::string input = dir + "/input.fifo", out = dir + "/out", err = dir + "/err";
  ASSERT_EQ(mkfifo(input.c_str(), 0600), 0);
  const pid_t child = spawn(underXvfb({"--script", "-", "--gui", "--gui-input", input}), out, err);
  {
    std::ofstream writer(input);  // opens once the sandbox opens it to read
    writer << "type \"set cool_distance 42\"\nclose\n";
  }
  int status = 0;
  ASSERT_TRUE(waitUntil([&] { return waitpid(child, &status, WNOHANG) == child; })) << slurp(err);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << slurp(err);
  EXPECT_EQ(slurp(out), "Kelvora loaded!\nCVars registered!\nKelvora unloaded!\n");
}

TEST_F(SandboxLiveWindow, ShowsTheClickedCheckboxUnderXvfb) {
  const std::string on = testing::TempDir() + "live_on.png", off = testing::TempDir() + "live_off.png";
  auto live = [](const std::string& png, const std::string& script) {
    return run(underXvfb({"--gui", "--script", "-", "--screenshot", png}), script);
  };
  Result a = live(on, "draw\n");
  Result b = live(off, "ui click \"Enable Boost Setter\"\ndraw\n");  // draw: the mouse away again
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;

  // Where the checkbox is, from the same page in a headless settings window.
  const auto box = widgetRect("Enable Boost Setter");
  ASSERT_TRUE(box);

  Png pa(on), pb(off);
  ASSERT_GT(pa.w, sandbox::SettingsHost::kWidth);
  ASSERT_EQ(pa.w, pb.w);
  const int x0 = static_cast<int>(box->x0), y0 = static_cast<int>(box->y0), y1 = static_cast<int>(box->y1);
  EXPECT_TRUE(pa.differs(pb, x0, y0, x0 + (y1 - y0), y1)) << "the check mark";
  EXPECT_FALSE(pa.differs(pb, 0, 0, sandbox::SettingsHost::kWidth, y0)) << "the settings window above it";
  EXPECT_FALSE(pa.differs(pb, x0 + (y1 - y0), y0, sandbox::SettingsHost::kWidth, sandbox::SettingsHost::kHeight))
      << "the rest of the settings window";
}

// What the window draws reaches the screen: the display's own picture of the
// window, taken while it is open, is the live window's screenshot.
TEST_F(SandboxLiveWindow, TheScreenShowsWhatItDraws) {
  const std::string dir = testing::TempDir() + "screen_" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  const std::string drawn = dir + "/drawn.png", screen = dir + "/screen.png", seen = dir + "/seen";
  spit(dir + "/input.txt", "frames 5\nscreenshot " + drawn + "\nawait " + seen + "\nclose\n");
  // Once the window has taken its screenshot, the display's picture of the
  // whole screen (the window at its top left), then the window may close.
  const std::string command = std::string(SANDBOX) + " --gui --gui-input " + dir + "/input.txt & p=$!; while [ ! -s " +
                              drawn + " ] && kill -0 $p 2>/dev/null; do sleep 0.01; done; import -window root " +
                              screen + "; touch " + seen + "; wait $p";
  auto argv = harness::underOwnDisplay();
  argv.insert(argv.end(), {"sh", "-c", command});
  Result r = run(argv);
  ASSERT_EQ(r.status, 0) << r.err;
  const Png window(drawn), shown(screen);
  ASSERT_GT(window.w, 0) << r.err;
  ASSERT_GE(shown.w, window.w);
  ASSERT_GE(shown.h, window.h);
  int differ = 0;
  for (int y = 0; y < window.h; ++y)
    for (int x = 0; x < window.w; ++x)
      for (int c = 0; c < 3; ++c) differ += window.px[window.at(x, y, c)] != shown.px[shown.at(x, y, c)];
  EXPECT_EQ(differ, 0) << "the screen is not what the window drew";
}

// The live window plays in the worker too: a module that crashes on a click
// is reported, and under --watch its next build brings the window back, its
// settings kept, without the sandbox being started again by hand.
TEST_F(SandboxLiveWindow, WatchBringsTheWindowBackAfterACrash) {
  const std::string dir = testing::TempDir() + "watch_crash_" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  const std::string module = dir + "/plugin.so", input = dir + "/input.txt", out = dir + "/out", err = dir + "/err";
  const std::string config = dir + "/kept.cfg";
  std::filesystem::copy_file(FIXTURE_DIR "/misbehave_plugin" MODULE_SUFFIX, module,
                             std::filesystem::copy_options::overwrite_existing);
  spit(config, "");
  spit(input, "type \"set misbehave_value 5\"\ntype \"ui click Crash\"\nclose\n");
  auto args =
      underXvfb({"--module", module, "--script", "-", "--config", config, "--gui", "--watch", "--gui-input", input});
  args.insert(args.begin(), {"env", "MISBEHAVE=segv", "MISBEHAVE_AT=click"});
  const pid_t child = spawn(args, out, err);
  ASSERT_TRUE(waitUntil([&] { return holds(err, "waiting for the module file to change"); })) << slurp(err);
  const std::string next = dir + "/next.so";
  std::filesystem::copy_file(FIXTURE_DIR "/misbehave_fixed" MODULE_SUFFIX, next);
  std::filesystem::rename(next, module);  // as a build that writes beside and renames
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << slurp(err);
  EXPECT_EQ(slurp(err),
            "sandbox: the module crashed: its worker process was killed by SIGSEGV (Segmentation fault) at "
            "console:1 (ui click), in the settings page's DrawSettings; its last SDK call: game#1 "
            "HookEventWithCaller<ServerWrapper>\n"
            "sandbox: waiting for the module file to change (--watch)\n"
            "sandbox: module file changed: starting a new worker\n");
  EXPECT_EQ(slurp(out), "Misbehave loaded!\nMisbehave loaded!\nMisbehave unloaded!\n");
  EXPECT_EQ(slurp(config), "# Console variables kept by quarlen-sandbox between runs.\nmisbehave_value \"5\"\n");
}

// Lines typed into the console run at once, the arrow keys bring back earlier
// ones, and an error is shown without ending the window.
TEST_F(SandboxLiveWindow, ConsoleLineRunsCommandsWithHistory) {
  const std::string input = testing::TempDir() + "console_input.txt";
  // Up past the oldest line stays on it; Down comes back one: kickoff again.
  spit(input,
       "type \"car Zed no-boost\"\ntype kickoff\ntype \"wait 0.2\"\n"
       "key up\nkey up\nkey up\nkey up\nkey down\nkey enter\ntype \"wait 0.2\"\ntype bogus\nclose\n");
  Result r = run(underXvfb({"--script", "-", "--gui", "--gui-input", input}), "");
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string kickoff =
      "Kickoff event triggered, scheduling boost update...\nKickoff car name: Zed\n"
      "Set boost to 100.000000% for all players.\nBoost set to 100.000000% for all players\n";
  EXPECT_EQ(r.out,
            "Kelvora loaded!\nCVars registered!\nSpawnCar hook fired\nCar: Zed\n"
            "Kickoff event triggered, scheduling boost update...\n"
            "Cannot set boost: boost component is null\nBoost set to 100.000000% for respawned player: Zed\n"
            "Kickoff car name: Zed\nSet boost to 100.000000% for all players.\n"
            "Boost set to 100.000000% for all players\n" +
                kickoff + "Kelvora unloaded!\n");
  EXPECT_EQ(r.err, "sandbox: console:1: unknown command 'bogus'\n");
}

// With one line in the history: Up brings it, Down past it leaves the line
// empty (Enter then runs nothing), Up brings it again.
TEST_F(SandboxLiveWindow, ConsoleHistoryOfOneLine) {
  const std::string input = testing::TempDir() + "history_one_" + std::to_string(getpid()) + ".txt";
  spit(input, "type \"car Zed no-boost\"\nkey up\nkey down\nkey enter\nkey up\nkey enter\nclose\n");
  Result r = run(underXvfb({"--script", "-", "--gui", "--gui-input", input}), "");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Kelvora loaded!\nCVars registered!\nSpawnCar hook fired\nCar: Zed\nSpawnCar hook fired\nCar: Zed\n"
            "Kelvora unloaded!\n");
}

// In the trace, a line typed into the live window is console:N, and the
// window's own frames are the live part of the run.
TEST_F(SandboxLiveWindow, TracesTypedLinesAsConsoleLines) {
  const std::string base = testing::TempDir() + "live_trace_" + std::to_string(getpid());
  spit(base + ".txt", "frames 2\ntype kickoff\nframes 2\nclose\n");
  Result r = run(underXvfb({"--script", "-", "--gui", "--gui-input", base + ".txt", "--trace", base + ".jsonl"}), "");
  ASSERT_EQ(r.status, 0) << r.err;
  Result py = jsonLines(base + ".jsonl", {"--print",
                                          "sorted({(c['line'], c['op']) for c in calls if c['op'] in "
                                          "('getCvar', 'SetTimeout')})"});
  EXPECT_EQ(py.status, 0) << py.err;
  EXPECT_EQ(py.out,
            "[('console:1', 'SetTimeout'), ('console:1', 'getCvar'), ('live', 'getCvar'), ('load', 'getCvar')]\n")
      << slurp(base + ".jsonl");
}

// Every script command runs from the console line, the page's own ones
// included: they act on the window's page between its frames.
TEST_F(SandboxLiveWindow, ConsoleLineRunsEveryScriptCommand) {
  const std::string input = testing::TempDir() + "console_every_input.txt";
  const char* const lines[] = {"car Ava",
                               "car null",
                               "null-slot",
                               "car Zed no-boost",
                               "remove Zed",
                               "kickoff",
                               "wait 0.2",
                               "no-game",
                               "game",
                               "set cool_distance 30",
                               "draw",
                               R"(ui hover \"Enable Boost Setter\")",
                               R"(ui click \"Enable Boost Setter\")",
                               R"(ui click \"Enable Boost Setter\")",
                               R"(ui drag \"Boost Amount (%)\" 42)",
                               R"(ui type \"Boost Amount (%)\" 50)",
                               "show",
                               "expect cvar cool_distance 50",
                               R"(expect log \"50.000000\")",
                               "kickoff",
                               "wait 0.2",
                               "expect boost Ava 0.5",
                               "unload",
                               "load"};
  std::string text;
  for (const char* line : lines) text += std::string("type \"") + line + "\"\n";
  spit(input, text + "close\n");
  Result r = run(underXvfb({"--script", "-", "--gui", "--gui-input", input}), "");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("sandbox: tooltip: Toggle boost on kickoff and respawn\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("sandbox: car Ava boost 1.000000\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("expected"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("42.000000\n50.000000\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Kelvora unloaded!\nKelvora loaded!\n"), std::string::npos) << r.out;
}

// A test written in the window fails as one written in a script: the window
// goes on, and the run ends with the status of a failed expectation.
TEST_F(SandboxLiveWindow, AFailedExpectTypedInTheWindowFailsTheRun) {
  const std::string input = testing::TempDir() + std::to_string(getpid()) + "_expect_input.txt";
  spit(input,
       "type \"expect cvar cool_distance 5\"\ntype \"set cool_distance 5\"\ntype \"expect cvar cool_distance "
       "5\"\nclose\n");
  Result r = run(underXvfb({"--script", "-", "--gui", "--gui-input", input}), "");
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.err, "sandbox: console:1: expected cvar cool_distance 5 (5), got 100.0 (100)\n");
}

// An await whose file or console line never comes fails the run as an
// expect does once its bound has passed: a run left alone never hangs.
struct Await {
  const char* name;
  const char* line;  // the live input's one line before its close
  const char* says;  // the failure, after the line's place
};
void PrintTo(const Await& c, std::ostream* os) { *os << c.name; }
class SandboxAwait : public SandboxLiveWindow, public ::testing::WithParamInterface<Await> {};

// The wait looks ten times a second, not frame after frame on a whole core:
// the page reads its switch once a frame, so the trace counts the frames.
TEST_P(SandboxAwait, ThatNeverComesFailsTheRunAsAnExpect) {
  const Await& c = GetParam();
  const std::string input = testing::TempDir() + std::to_string(getpid()) + "_await_input.txt";
  const std::string trace = testing::TempDir() + std::to_string(getpid()) + "_await_trace.jsonl";
  spit(input, std::string(c.line) + "\nclose\n");
  Result r = run(underXvfb({"--script", "-", "--gui", "--gui-input", input, "--trace", trace}), "");
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.err, "sandbox: " + input + ":1: " + c.says + "\n");
  const std::string frame = R"("op":"getCvar","args":["boost_setter_enabled"],"line":"live")";
  const std::string lines = slurp(trace);
  std::size_t frames = 0;
  for (std::size_t at = lines.find(frame); at != std::string::npos; at = lines.find(frame, at + 1)) ++frames;
  EXPECT_LT(frames, 2 * 10 * 20) << "frames drawn in 20 s of waiting";
}

INSTANTIATE_TEST_SUITE_P(
    SandboxLiveWindow, SandboxAwait,
    ::testing::Values(Await{"File", "await /nonexistent/ready", "no file '/nonexistent/ready' after 20 s"},
                      Await{"ConsoleLine", "await-log \"never said\"", "no console line \"never said\" after 20 s"}),
    [](const ::testing::TestParamInfo<Await>& row) { return std::string(row.param.name); });

// The match panel's Load loads the module when none is loaded, and does
// nothing while one is; Unload unloads it.
TEST_F(SandboxLiveWindow, LoadAndUnloadButtonsDoAsTheySay) {
  const std::string input = testing::TempDir() + "load_buttons_" + std::to_string(getpid()) + ".txt";
  spit(input, "click Load\nclick Unload\nclick Load\nclose\n");
  Result r = run(underXvfb({"--script", "-", "--gui", "--gui-input", input}), "");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Kelvora loaded!\nCVars registered!\nKelvora unloaded!\nKelvora loaded!\nCVars registered!\n"
            "Kelvora unloaded!\n");
}

// With --gui-input, --screenshot is the window at the end of the input.
TEST_F(SandboxLiveWindow, ScreenshotWithInputIsTakenAtItsEnd) {
  const std::string input = testing::TempDir() + "shot_input.txt", png = testing::TempDir() + "shot_input.png";
  std::filesystem::remove(png);
  spit(input, "click Kickoff\n");
  Result r = run(underXvfb({"--script", "-", "--gui", "--gui-input", input, "--screenshot", png}), "");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Kelvora loaded!\nCVars registered!\nKickoff event triggered, scheduling boost update...\n"
            "Kelvora unloaded!\n");
  EXPECT_GT(Png(png).w, sandbox::SettingsHost::kWidth) << "the whole window";
}

// The live window's files are fixed before the module runs too: after a
// module's load changed directory, an input's relative await and screenshot
// lines, and --screenshot, name files where the user is, and Reload (its
// trial in a child) finds the relative --module again.
TEST_F(SandboxLiveWindow, AModuleChangingDirectoryMovesNoFileOfTheWindow) {
  const std::string dir = testing::TempDir() + "live_chdir_" + std::to_string(getpid()), elsewhere = dir + "/elsewhere";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(elsewhere);
  std::filesystem::create_directories(dir + "/mod");
  std::filesystem::copy_file(FIXTURE_DIR "/probe_plugin" MODULE_SUFFIX, dir + "/mod/probe" MODULE_SUFFIX);
  spit(dir + "/ready", "");
  spit(dir + "/input.txt", "await ready\nscreenshot mid.png\nclick Reload\nframes 2\nclose\n");
  std::string command = "cd " + dir + " && exec";
  const std::string module = "mod/probe" MODULE_SUFFIX;
  for (const auto& arg :
       underXvfb({"--module", module, "--script", "-", "--gui", "--gui-input", "input.txt", "--screenshot", "end.png"}))
    command += " '" + arg + "'";
  Result r = run({"sh", "-c", command}, "", {"PROBE_CHDIR=" + elsewhere});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "Probe loaded!\nProbe unloaded!\nProbe loaded!\nProbe unloaded!\n");
  EXPECT_GT(Png(dir + "/mid.png").w, sandbox::SettingsHost::kWidth);
  EXPECT_GT(Png(dir + "/end.png").w, sandbox::SettingsHost::kWidth);
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere)) << "nothing written where the module went";
}

// Reload opens the module file again from disk: a second module swapped in
// under the same name takes over, the first one's variables kept. The match
// panel adds a car without a boost component.
TEST_F(SandboxLiveWindow, ReloadTriesTheModuleFileAsItIsNow) {
  const std::string dir = testing::TempDir() + "reload_" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  const std::string module = dir + "/plugin.so", swapped = dir + "/swapped", input = dir + "/input.txt";
  std::filesystem::remove(swapped);
  std::filesystem::copy_file(KELVORA_MODULE, module, std::filesystem::copy_options::overwrite_existing);
  spit(input, "click \"with boost\"\nclick \"Add car\"\ntype \"wait 0.2\"\nawait " + swapped +
                  "\nclick Reload\nawait-log \"Probe loaded!\"\ntype show\nclose\n");
  const std::string out = dir + "/out", err = dir + "/err";
  pid_t child = spawn(underXvfb({"--module", module, "--script", "-", "--gui", "--gui-input", input}), out, err);
  ASSERT_TRUE(waitUntil([&] { return holds(out, "Boost set to 100.000000% for respawned player"); })) << slurp(err);
  // A rebuilt module lands under the same name (a new file, renamed over).
  std::filesystem::copy_file(FIXTURE_DIR "/probe_plugin" MODULE_SUFFIX, module + ".new",
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::rename(module + ".new", module);
  spit(swapped, "");
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << slurp(err);
  EXPECT_EQ(slurp(out),
            "Kelvora loaded!\nCVars registered!\nSpawnCar hook fired\nCar: Player 1\n"
            "Cannot set boost: boost component is null\n"
            "Boost set to 100.000000% for respawned player: Player 1\nKelvora unloaded!\n"
            "Probe loaded!\nProbe unloaded!\n");
  EXPECT_EQ(slurp(err),
            "sandbox: car Player 1 no boost component\nsandbox: cvar boost_setter_enabled 1\n"
            "sandbox: cvar cool_distance 100.0\nsandbox: cvar probe_value 0\n");
}

// A rebuilt module that the trial child cannot load leaves the one loaded
// until then playing, and the reason is said: a crash in its static
// initialiser, an exit of its own with its last line (a verdict of a pass
// made up on its output, which is no verdict), a library that is no plugin
// (the child's refusal, as the loader words it).
TEST_F(SandboxLiveWindow, ReloadKeepsTheModuleWhenItsTrialFails) {
  const std::string dir = testing::TempDir() + "trial_" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  const std::string module = dir + "/plugin" MODULE_SUFFIX, input = dir + "/input.txt", out = dir + "/out",
                    err = dir + "/err";
  std::filesystem::copy_file(KELVORA_MODULE, module, std::filesystem::copy_options::overwrite_existing);
  const char* const builds[] = {"fake_crash_at_init", "probe_plugin", "fake_no_exports"};
  std::string text;
  for (int i = 0; i < 3; ++i) text += "await " + dir + "/built" + std::to_string(i) + "\nclick Reload\nframes 2\n";
  spit(input, text + "type show\nclose\n");
  auto args = underXvfb({"--module", module, "--script", "-", "--gui", "--gui-input", input});
  args.insert(args.begin(), {"env", "PROBE_EXIT=0", "PROBE_EXIT_TEXT=\nE\t0"});
  const pid_t child = spawn(args, out, err);
  const std::string refused = "sandbox: cannot load module '" + module + "': ";
  const std::string said[] = {refused + "its trial load in a child process was killed by SIGSEGV (Segmentation fault)",
                              refused + "its trial load in a child process ended with status 0: E\t0",
                              refused + "it does not export 'exports', so it is not a Quarlen plugin"};
  ASSERT_TRUE(waitUntil([&] { return holds(out, "CVars registered!\n"); })) << slurp(err);
  for (int i = 0; i < 3; ++i) {
    std::filesystem::copy_file(std::string(FIXTURE_DIR) + "/" + builds[i] + MODULE_SUFFIX, module + ".new",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(module + ".new", module);
    spit(dir + "/built" + std::to_string(i), "");
    ASSERT_TRUE(waitUntil([&] { return holds(err, said[i]); })) << slurp(err);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << slurp(err);
  EXPECT_EQ(slurp(out), "Kelvora loaded!\nCVars registered!\nKelvora unloaded!\n");
  const std::string stays = "; the module loaded before stays\n";
  EXPECT_EQ(slurp(err), said[0] + stays + said[1] + stays + said[2] + stays +
                            "sandbox: cvar boost_setter_enabled 1\nsandbox: cvar cool_distance 100.0\n");
}

// --watch reloads by itself when the module file changes, once it has
// settled: a module written in place in eight pieces over a second, half of
// them through one descriptor held open (a linker), half each opened anew
// (`cat >>`), is loaded once, and nothing half-written is tried.
TEST_F(SandboxLiveWindow, WatchReloadsAChangedModuleOnceItHasSettled) {
  const std::string dir = testing::TempDir() + "watch_" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  const std::string module = dir + "/plugin.so", input = dir + "/input.txt", out = dir + "/out";
  std::filesystem::copy_file(KELVORA_MODULE, module, std::filesystem::copy_options::overwrite_existing);
  spit(input, "await-log \"Probe loaded!\"\nclose\n");
  pid_t child = spawn(underXvfb({"--module", module, "--script", "-", "--gui", "--watch", "--gui-input", input}), out,
                      dir + "/err");
  ASSERT_TRUE(waitUntil([&] { return holds(out, "CVars registered!\n"); })) << slurp(dir + "/err");
  const std::string probe = slurp(FIXTURE_DIR "/probe_plugin" MODULE_SUFFIX);
  const std::size_t piece = probe.size() / 8 + 1;
  auto writePiece = [&](int fd, int i) {
    const std::string part = probe.substr(static_cast<std::size_t>(i) * piece, piece);
    ASSERT_EQ(write(fd, part.data(), part.size()), static_cast<ssize_t>(part.size()));
  };
  // The watch opens the file to read only to ask whether a writer has it.
  const int looks = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(inotify_add_watch(looks, module.c_str(), IN_CLOSE_NOWRITE), 0);
  const int held = open(module.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(held, 0);
  for (int i = 0; i < 4; ++i) writePiece(held, i);
  // A linker that pauses with the file still open: it has not settled.
  char event[4096];
  ASSERT_TRUE(waitUntil([&] { return read(looks, event, sizeof event) > 0; })) << "the watch never asked";
  close(looks);
  close(held);
  // Then closed after each piece, a quarter second apart: the watch looks
  // more than once between two, and still the file has not settled.
  for (int i = 4; i < 8; ++i) {
    const int fd = open(module.c_str(), O_WRONLY | O_APPEND);
    writePiece(fd, i);
    close(fd);
    usleep(250 * 1000);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << slurp(dir + "/err");
  EXPECT_EQ(slurp(out), "Kelvora loaded!\nCVars registered!\nKelvora unloaded!\nProbe loaded!\nProbe unloaded!\n");
  EXPECT_EQ(slurp(dir + "/err"), "sandbox: module file changed: reloading\n");
}

// A build that writes over the module file in place (cp) changes nothing
// the sandbox has mapped: it runs a private copy. The same bytes load again;
// a file that cannot be loaded, a removed file, a folder in its place and a
// file rewritten fifty times a second leave the module loaded until then in
// place, each said; the next good file is swapped in.
TEST_F(SandboxLiveWindow, WatchSurvivesModulesCopiedInPlace) {
  const std::string dir = testing::TempDir() + "watch_cp_" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  const std::string module = dir + "/plugin.so", input = dir + "/input.txt", out = dir + "/out", err = dir + "/err";
  std::filesystem::copy_file(KELVORA_MODULE, module, std::filesystem::copy_options::overwrite_existing);
  spit(input, "type kickoff\ntype \"wait 0.2\"\nawait-log \"Probe loaded!\"\nclose\n");
  pid_t child =
      spawn(underXvfb({"--module", module, "--script", "-", "--gui", "--watch", "--gui-input", input}), out, err);
  auto waitFor = [](const std::string& file, const std::string& text) {
    EXPECT_TRUE(waitUntil([&] { return holds(file, text); })) << "no '" << text << "' in " << slurp(file);
  };
  waitFor(out, "Boost set to 100.000000% for all players\n");
  const std::string kelvora = slurp(KELVORA_MODULE), probe = slurp(FIXTURE_DIR "/probe_plugin" MODULE_SUFFIX);
  spit(module, kelvora);  // in place, the same bytes: loaded again
  waitFor(out, "Kelvora unloaded!\nKelvora loaded!\nCVars registered!\n");
  spit(module, kelvora.substr(0, 5000));  // in place, cut short
  waitFor(err, "the module loaded before stays");
  std::filesystem::remove(module);
  waitFor(err, "' is gone; the module loaded before stays");
  std::filesystem::create_directory(module);
  waitFor(err, "' is no regular file; the module loaded before stays");
  usleep(500 * 1000);  // a folder there a while, as a build's clean step may leave: still said once
  std::filesystem::remove(module);
  // A build writing the file fifty times a second, then done.
  for (int i = 0; i < 50; ++i) {
    spit(module, i % 2 ? probe.substr(0, static_cast<std::size_t>(i) * 1000)
                       : std::string(static_cast<std::size_t>(i) * 100, 'x'));
    usleep(20 * 1000);
  }
  spit(module, probe);  // in place, another module
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << slurp(err);
  EXPECT_EQ(slurp(out),
            "Kelvora loaded!\nCVars registered!\nKickoff event triggered, scheduling boost update...\n"
            "Set boost to 100.000000% for all players.\nBoost set to 100.000000% for all players\n"
            "Kelvora unloaded!\nKelvora loaded!\nCVars registered!\n"
            "Kelvora unloaded!\nProbe loaded!\nProbe unloaded!\n");
  EXPECT_NE(slurp(err).find("sandbox: cannot load module '" + module + "': not a loadable library ("),
            std::string::npos)
      << slurp(err);
  const std::string folder = "sandbox: module file '" + module + "' is no regular file";
  const std::string said = slurp(err);
  EXPECT_EQ(said.find(folder), said.rfind(folder)) << said;
}

// After a `ui hover`, the live window's screenshot shows the tooltip where a
// person would see it: below the slider, where a plain draw shows nothing.
TEST_F(SandboxLiveWindow, ScreenshotAfterHoverShowsTheTooltip) {
  const std::string hovered = testing::TempDir() + "live_hover.png", plain = testing::TempDir() + "live_plain.png";
  Result a = run(underXvfb({"--gui", "--script", "-", "--screenshot", hovered}), "ui hover \"Boost Amount (%)\"\n");
  Result b = run(underXvfb({"--gui", "--script", "-", "--screenshot", plain}), "draw\n");
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;
  const auto slider = widgetRect("Boost Amount (%)");
  ASSERT_TRUE(slider);
  Png pa(hovered), pb(plain);
  ASSERT_EQ(pa.w, pb.w);
  const int cx = static_cast<int>((slider->x0 + slider->x1) / 2), y1 = static_cast<int>(slider->y1);
  EXPECT_TRUE(pa.differs(pb, cx, y1 + 2, cx + 200, y1 + 20)) << "the tooltip under the mouse";
}

// SIGTERM to a live window ends it as the host ends at exit: the module
// unloaded with its last line, the settings saved, then 128 + 15.
TEST_F(SandboxLiveWindow, SigtermEndsTheRunAsAtExit) {
  const std::string base = testing::TempDir() + "sigterm_" + std::to_string(getpid());
  const std::string config = base + ".cfg", script = base + ".qsc", pidFile = base + ".pid", out = base + ".out";
  std::filesystem::remove(config);
  std::filesystem::remove(pidFile);
  // Without synthetic input the match's clock is the wall clock: the
  // kickoff's boost comes while the window is open.
  spit(script, "set cool_distance 42\nkickoff\n");
  // The shell tells the sandbox's own pid, so that the signal reaches it and
  // not xvfb-run, once its window is there.
  const std::string err = base + ".err";
  const std::string command = std::string(SANDBOX) + " --gui --config " + config + " --script " + script + " >" + out +
                              " 2>" + err +
                              " & p=$!; while kill -0 $p 2>/dev/null && ! xwininfo -name quarlen-sandbox >/dev/null "
                              "2>&1; do sleep 0.01; done; echo $p >" +
                              pidFile + ".new && mv " + pidFile + ".new " + pidFile + "; wait $p";
  auto start = [&] {
    std::filesystem::remove(pidFile);
    auto argv = harness::underOwnDisplay();
    argv.insert(argv.end(), {"sh", "-c", command});
    return spawn(argv, base + ".xvfb.out", base + ".xvfb.err");  // the sandbox's own output: `out`, `err`
  };
  // Now and then a fresh Xvfb turns the first client away; that is the
  // display's fault, not the run's: tried again, at most twice, and said.
  pid_t child = 0;
  std::string pid;
  for (int attempt = 0; attempt < 3; ++attempt) {
    child = start();
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(pidFile); })) << "the window never opened";
    pid = slurp(pidFile);
    ASSERT_FALSE(pid.empty());
    if (!holds(err, "cannot open a window")) break;
    std::cout << "no window this time, tried again: " << slurp(err);
    waitpid(child, nullptr, 0);
  }
  EXPECT_TRUE(waitUntil([&] { return holds(out, "Boost set to"); })) << "the clock stood still";
  ASSERT_EQ(kill(std::stoi(pid), SIGTERM), 0) << slurp(err);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 143);
  EXPECT_EQ(slurp(out),
            "Kelvora loaded!\nCVars registered!\nKickoff event triggered, scheduling boost update...\n"
            "Set boost to 42.000000% for all players.\nBoost set to 42.000000% for all players\nKelvora unloaded!\n");
  EXPECT_NE(slurp(config).find("cool_distance \"42\"\n"), std::string::npos) << slurp(config);
}

}  // namespace
