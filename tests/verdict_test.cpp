// The table of a run's endings, in process: each way a worker's run ends
// gives its status and its one line, whatever the module's texts hold.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/exit_status.h"
#include "worker/verdict.h"

namespace {

using sandbox::Ending;
using sandbox::Phase;
using sandbox::WorkerRun;
using End = WorkerRun::End;

// One case: the fields down to afterEnd are copied into a WorkerRun, and ending, status and line
// are what verdictOf must make of it. The rows are filled by position, so a new field belongs at
// the end with a default, as inModule has; put in the middle it would shift the values of every
// row.
struct Row {
  const char* name;
  End end;
  bool loaded;
  // Separates endings that loaded alone cannot: with loaded false, a crash in Starting is
  // CrashedBeforeLoad with status 5, one in FirstLoad is CrashedInLoad with status 1.
  Phase phase;
  bool killed;
  int code;  // the status the run ended with, for a finished one
  // Phrases set into the line as they stand. Whether they are empty also picks the ending: a lost
  // link with no how is LinkClosed, with one LinkBroken; a finished run with an afterEnd is
  // CrashedAfterRun.
  std::string how, afterEnd;
  Ending ending;
  int status;
  std::string line;
  bool inModule = false;  // the module's own code was running
};

// Must stay above kRows, whose lines are built from it: both are set up at run time, in the order
// they are defined. Its quotes, colon and semicolon have to come through into the line unchanged.
const std::string kWhere = "m.qsc:2 (kickoff), in the hook on \"X\"; its last SDK call: cvarMgr#1 log";

// A failure the run already had outlives a later crash or hang: code 3 with an afterEnd stays 3,
// while code 0 becomes 7. The text "{where}" in ThrewInLoad looks like a placeholder and must be
// printed as it is, not replaced by the place. CrashedInTheModulesLoad sets inModule and so has
// the place in its line; CrashedInLoad does not.
const Row kRows[] = {
    {"Finished", End::Finished, true, Phase::Unloading, false, 3, "", "", Ending::Finished, 3, ""},
    {"CrashedAfterARunThatPassed", End::Finished, true, Phase::Unloading, false, 0, "", "was killed by SIGSEGV",
     Ending::CrashedAfterRun, 7,
     "the module crashed: its worker process was killed by SIGSEGV after the run ended, at " + kWhere},
    {"CrashedAfterARunThatFailed", End::Finished, true, Phase::Unloading, false, 3, "", "was killed by SIGSEGV",
     Ending::CrashedAfterRun, 3,
     "the module crashed: its worker process was killed by SIGSEGV after the run ended, at " + kWhere},
    {"StoppedInLoad", End::Stopped, false, Phase::FirstLoad, false, 0, "", "", Ending::StoppedInLoad, 0,
     "cannot load module 'M.so': its load in the worker process was cut short: the run is stopping"},
    {"Stopped", End::Stopped, true, Phase::Playing, false, 0, "", "", Ending::Stopped, 0,
     "the run was ended at once, at " + kWhere + "; the settings of its last finished command are kept"},
    {"StoppedBeforeLoad", End::Stopped, false, Phase::Starting, false, 0, "", "", Ending::StoppedBeforeLoad, 0, ""},
    {"ThrewInLoad", End::Threw, false, Phase::FirstLoad, false, 0, "threw E (\"{where}\")", "", Ending::ThrewInLoad, 1,
     "cannot load module 'M.so': it threw E (\"{where}\") at " + kWhere},
    {"Threw", End::Threw, true, Phase::Playing, false, 0, "threw E (\"w\")", "", Ending::Threw, 7,
     "the module threw E (\"w\") at " + kWhere},
    {"LinkClosedInLoad", End::LinkLost, false, Phase::FirstLoad, false, 0, "", "", Ending::LinkClosed, 7,
     "the module closed the sandbox's link at " + kWhere},
    {"LinkBroken", End::LinkLost, true, Phase::Playing, false, 0, "it made it non-blocking", "", Ending::LinkBroken, 7,
     "the module broke the sandbox's link: it made it non-blocking, at " + kWhere},
    {"HungInLoad", End::Hung, false, Phase::FirstLoad, false, 0, "no return for 10 s from onLoad", "",
     Ending::HungInLoad, 1, "cannot load module 'M.so': it hung: no return for 10 s from onLoad"},
    {"HungAfterARunThatFailed", End::Hung, true, Phase::Unloading, false, 3, "no return for 10 s after the run ended",
     "", Ending::Hung, 3, "the module hung: no return for 10 s after the run ended"},
    {"Hung", End::Hung, true, Phase::Playing, false, 0, "no return for 10 s from X", "", Ending::Hung, 7,
     "the module hung: no return for 10 s from X"},
    {"KilledInLoad", End::Crashed, false, Phase::FirstLoad, true, 0, "was killed by SIGKILL", "", Ending::KilledAt, 8,
     "the worker process was killed by SIGKILL, not by the module: perhaps the system ran out of memory; it was at " +
         kWhere},
    {"KilledBeforeLoad", End::Crashed, false, Phase::Starting, true, 0, "was killed by SIGKILL", "",
     Ending::KilledBeforeLoad, 8,
     "the worker process was killed by SIGKILL, not by the module: perhaps the system ran out of memory; the module "
     "had not loaded yet"},
    {"CrashedInLoad", End::Crashed, false, Phase::FirstLoad, false, 0, "was killed by SIGSEGV", "",
     Ending::CrashedInLoad, 1, "cannot load module 'M.so': its load in the worker process was killed by SIGSEGV"},
    {"CrashedInTheModulesLoad", End::Crashed, false, Phase::FirstLoad, false, 0, "was killed by SIGABRT", "",
     Ending::CrashedInLoad, 1,
     "cannot load module 'M.so': its load in the worker process was killed by SIGABRT at " + kWhere, true},
    {"CrashedBeforeLoad", End::Crashed, false, Phase::Starting, false, 0, "was killed by SIGSEGV", "",
     Ending::CrashedBeforeLoad, 5, "internal error: the worker process was killed by SIGSEGV before the module loaded"},
    {"Crashed", End::Crashed, true, Phase::Playing, false, 0, "exited with status 0", "", Ending::Crashed, 7,
     "the module crashed: its worker process exited with status 0 at " + kWhere},
};

// Uses EXPECT throughout, so a wrong row does not hide the ones after it; the row's name in each
// message tells which one failed.
TEST(Verdict, EachEndingHasItsStatusAndItsLine) {
  std::set<Ending> seen;
  for (const auto& row : kRows) {
    WorkerRun run;
    run.end = row.end;
    run.loaded = row.loaded;
    run.phase = row.phase;
    run.killed = row.killed;
    run.code = row.code;
    run.how = row.how;
    run.afterEnd = row.afterEnd;
    // Given to every row, even those whose line has no place in it, such as Hung or StoppedInLoad,
    // so a place that slips into those lines fails the comparison.
    run.where = kWhere;
    run.inModule = row.inModule;
    const auto verdict = sandbox::verdictOf(run, "M.so");
    EXPECT_EQ(verdict.ending, row.ending) << row.name;
    EXPECT_EQ(verdict.status, row.status) << row.name;
    EXPECT_EQ(verdict.line, row.line) << row.name;
    // Takes the ending verdictOf returned, not the one the row expects, so the count below is of
    // endings really produced.
    seen.insert(verdict.ending);
  }
  // Relies on Crashed being the last enumerator and on the values running from 0 without gaps. The
  // 19 rows give 16 different endings, as CrashedAfterRun, Hung and CrashedInLoad come twice. An
  // ending added before Crashed fails here until a row produces it; one added after it would go
  // unnoticed.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(Ending::Crashed) + 1) << "a row for every ending";
}

}  // namespace
