// A scripted match as its users see it: golden scripts with their exact
// console, both streams on one pipe or terminal, and the trace of every
// SDK call.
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

}  // namespace
