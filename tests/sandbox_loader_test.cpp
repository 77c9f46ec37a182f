// The module file as the sandbox admits it: a private copy of its own,
// which the file's owner may rebuild, remove or replace meanwhile, and the
// copies of runs that are gone cleaned up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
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
#include "host_harness.h"
#include "sandbox_run.h"

namespace {

using cli::blockedInOpen;
using cli::containerPrefix;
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

}  // namespace
