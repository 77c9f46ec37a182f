// The Windows build plays what the Linux build plays: the goldens' consoles,
// line endings aside, and a run's settings file clears the temporaries of
// runs that are gone (NAME.PID.tmp there) and nothing else.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"

namespace {

using harness::Result;
using harness::run;
using harness::slurp;
using harness::spit;

// Drops a CR only when an LF follows directly: "a\r\nb\rc" becomes "a\nb\rc". A stray CR, or one
// at the very end, stays and still shows up as a difference.
std::string withoutCr(std::string text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  return out;
}

struct Golden {
  const char* name;
  bool script;             // played from golden/NAME.qsc, else the default match
  const char* stderrLine;  // a line stderr must hold, or none
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in Golden's namespace;
// without it a failure would print the struct's raw bytes.
void PrintTo(const Golden& g, std::ostream* os) { *os << g.name; }
class WindowsGolden : public ::testing::TestWithParam<Golden> {};

TEST_P(WindowsGolden, PrintsWhatTheLinuxBuildPrints) {
  const Golden& g = GetParam();
  const std::string golden = std::string(GOLDEN_DIR) + "/" + g.name;
  std::vector<std::string> args{SANDBOX};
  if (g.script) args.insert(args.end(), {"--script", golden + ".qsc"});
  Result r = run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(withoutCr(r.out), slurp(golden + ".out"));
  // The newlines put around both texts make this a match of a whole line, the first one included:
  // "0.007812" is not found in a line ending in "0.0078125".
  if (g.stderrLine)
    EXPECT_NE(("\n" + withoutCr(r.err)).find("\n" + std::string(g.stderrLine) + "\n"), std::string::npos) << r.err;
}

const Golden kGoldens[] = {
    {"default_match", false, nullptr},
    {"rounding_ties", true, "sandbox: car Ava boost 0.007812"},
};
// The name becomes part of the test's name, so it may hold only letters, digits and underscores
// and must be unique.
INSTANTIATE_TEST_SUITE_P(Windows, WindowsGolden, ::testing::ValuesIn(kGoldens),
                         [](const ::testing::TestParamInfo<Golden>& row) { return std::string(row.param.name); });

TEST(WindowsSettings, ARunRemovesTheTemporariesOfRunsThatAreGoneOnly) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(testing::TempDir()) / "stale_temps";
  // Clears what an earlier run of this test left, which could otherwise satisfy the checks below.
  fs::remove_all(dir);
  fs::create_directories(dir);
  spit((dir / "kept.cfg").string(), "cool_distance 40\n");
  // Fits an unsigned 32-bit process id but not a signed one, whose largest value is 2147483647.
  spit((dir / "kept.cfg.4000000000.tmp").string(), "left by a killed run\n");
  // Two near misses: this one has the ending but no number, the next a number but another ending.
  spit((dir / "kept.cfg.notapid.tmp").string(), "someone else's\n");
  spit((dir / "kept.cfg.7.bak").string(), "someone else's\n");
  spit((dir / "set.qsc").string(), "set cool_distance 41\n");
  Result r = run({SANDBOX, "--config", (dir / "kept.cfg").string(), "--script", (dir / "set.qsc").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(dir / "kept.cfg.4000000000.tmp")) << "the temporary file of a run that is gone was kept";
  EXPECT_TRUE(fs::exists(dir / "kept.cfg.notapid.tmp"));
  EXPECT_TRUE(fs::exists(dir / "kept.cfg.7.bak"));
  // The file was seeded with an unquoted 40, so a quoted 41 shows that the run itself rewrote it.
  EXPECT_NE(slurp((dir / "kept.cfg").string()).find("cool_distance \"41\""), std::string::npos)
      << slurp((dir / "kept.cfg").string());
}

}  // namespace
