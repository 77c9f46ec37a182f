// quarlen-sandbox's command line as its users meet it: --help, which the
// docs are held to, and bad input with its message and status.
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
using cli::kPage;
using cli::sandbox;
using cli::Text;
using harness::Result;
using harness::run;
using harness::slurp;
using harness::spawn;
using harness::spit;
using harness::waitUntil;

// [SECTION] Help

// --help teaches the script language and the live window's input from the
// same tables docs/sandbox.md shows.
using Entry = std::pair<std::string, std::string>;  // usage, meaning

// Splits at whitespace and joins the words with single spaces, so that line breaks and column
// padding do not count when the docs and the help are compared: "  a   b" becomes "a b".
std::string squeeze(const std::string& text) {
  std::istringstream words(text);
  std::string out;
  for (std::string w; words >> w;) out += (out.empty() ? "" : " ") + w;
  return out;
}

// The rows of the markdown table under `header`, code marks and escapes off.
std::vector<Entry> docTable(const std::string& header) {
  // Rows are collected from the exact header line on. The separator row under it does not begin
  // with a pipe, a space and a code mark, so it is skipped like other text, and the first blank
  // line after a row ends the table. An unknown header gives an empty list.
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
    // Drops code marks and the backslash of an escaped pipe, while a backslash before anything
    // else stays: a\|b becomes a|b.
    for (std::size_t i = 0; i < line.size(); ++i)
      if (line[i] != '`' && !(line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '|')) plain += line[i];
    // The columns are cut by position. In "| up | Go |", 11 characters long, mid is 4: the usage
    // is the 2 characters from 2, and the meaning the 11 - 4 - 5 = 2 characters from 7.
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
    // An entry is indented by two spaces. Blank lines and other text between the intro and the
    // first entry are passed over, and a blank line after an entry ends the list, so the next
    // section's entries stay out.
    if (!inList || line.rfind("  ", 0) != 0) {
      if (inList && !entries.empty() && line.empty()) break;
      continue;
    }
    // The help sets usages in the first 28 columns and meanings after them. A line blank that far
    // continues the meaning above it; it is tested first, since it also begins with two spaces and
    // would otherwise become an entry with an empty usage. An entry's line has to be at least 28
    // characters long, or substr throws.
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
    // The usage starts at index 3, just behind the opening code mark, and runs to the closing one,
    // argument included: "--module FILE".
    const auto end = line.find('`', 3);
    usages.push_back(line.substr(3, end - 3));
  }
  std::sort(usages.begin(), usages.end());
  return usages;
}

// The synopsis: the first code block of the docs, and the help's first lines.
std::string docSynopsis() {
  const std::string md = slurp(SANDBOX_DOC);
  // The first bare fence of the docs must open the synopsis. The 4 skips the three marks and the
  // line break.
  const auto start = md.find("```\n") + 4;
  return squeeze(md.substr(start, md.find("```", start) - start));
}

// --help's options and exit statuses are the docs' own.
TEST(SandboxHelp, ListsTheOptionsAndExitStatusesAsTheDocsDo) {
  Result r = sandbox({"--help"});
  EXPECT_EQ(r.status, 0);
  // The synopsis ends at the first blank line of the help. The docs leave out the leading "usage:
  // ", so it is put before theirs, and squeeze makes the wrapping of the two irrelevant.
  const std::string usage = r.out.substr(0, r.out.find("\n\n"));
  EXPECT_EQ("usage: " + docSynopsis(), squeeze(usage));

  std::vector<std::string> options;
  for (const auto& [option, meaning] : helpList(r.out, "Options:")) options.push_back(option);
  std::sort(options.begin(), options.end());
  EXPECT_EQ(options, docOptions());
  // A floor under the count: were the help and the docs both read as having no options, the
  // comparison above would hold for two empty lists.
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
  // The numbers are the least rows the docs' table must give. They catch a header that is no
  // longer found, which docTable answers with an empty list.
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
  // The name becomes the last part of the test's name, args leave out the program itself, which
  // the test puts first, and script is what the sandbox gets on its standard input.
  const char* name;
  std::vector<std::string> args;
  Text script;
  int status;
  std::string err;                    // the whole of stderr
  std::vector<std::string> env = {};  // NAME=VALUE for the run
};

// GoogleTest finds this by its name when it prints a parameter. Without it the struct would be
// shown as raw bytes.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

// Of this process: ctest runs each case in a process of its own, at once.
// Named once, when the table below is made (before the test's own scratch
// folder exists), and removed with the suite.
std::string ownFile(const char* name) { return testing::TempDir() + std::to_string(getpid()) + "_" + name; }
// The first call makes the name and later ones return the same string: kRefusals asks for it while
// the globals are initialised, SetUpTestSuite when it writes the file and TearDownTestSuite when
// it removes it. The accessors down to scriptFile() work alike.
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
// The map hands out a reference to an empty string at the first request for a name, and it is
// filled then. References into a std::map stay valid as further names are added, so callers may
// keep the one they got.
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
    // create_hard_link fails when the new name exists, so a leftover goes first. keptFile() has to
    // be written before this, because a hard link needs an existing file.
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

// GoogleTest needs these names unique within the suite and made of letters, digits and
// underscores, which limits what a row's name may hold.
INSTANTIATE_TEST_SUITE_P(Input, SandboxRefusal, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& row) { return std::string(row.param.name); });

TEST(SandboxInput, DamagedModulesAreRefusedBeforeAnythingRuns) {
  const std::string garbage = testing::TempDir() + "corrupt.so";
  spit(garbage, "not a module\n");
  Result corrupt = sandbox({"--module", garbage});
  EXPECT_EQ(corrupt.status, 1);
  // The reason in the parentheses is left open and only the message before it is held: rfind from
  // position 0 can match at the start alone.
  EXPECT_EQ(corrupt.err.rfind("sandbox: cannot load module '" + garbage + "': not a loadable library (", 0), 0u)
      << corrupt.err;
  EXPECT_EQ(corrupt.out, "");

  // Cut inside its first loadable segment: refused by its structure, no signal.
  const std::string cut = testing::TempDir() + "cut.so";
  // The length of the cut comes back in the expected message: 5000 bytes are kept, so "at byte
  // 5000" must be where the file ends.
  spit(cut, slurp(KELVORA_MODULE).substr(0, 5000));
  Result cutShort = sandbox({"--module", cut});
  EXPECT_EQ(cutShort.status, 1);
  const std::string start = "sandbox: cannot load module '" + cut + "': not a loadable library (its loadable segment ";
  const std::string end = ") lies past the end of the file at byte 5000)\n";
  // The start and the end are compared apart, because the segment's bounds between them depend on
  // the module that was built. The size check comes before the second comparison, where the
  // subtraction would wrap on a shorter text.
  EXPECT_EQ(cutShort.err.substr(0, start.size()), start) << cutShort.err;
  ASSERT_GE(cutShort.err.size(), end.size());
  EXPECT_EQ(cutShort.err.substr(cutShort.err.size() - end.size()), end) << cutShort.err;
}

// What the module writes to stderr in its load passes through the sandbox
// whole, however much, and made safe for a terminal; an exit of its own in
// the load is a failed load.
TEST(SandboxInput, TheModulesOutputPassesThroughEscaped) {
  const std::string probe = FIXTURE_DIR "/probe_plugin" MODULE_SUFFIX;
  // An empty script loads and unloads the module and does nothing between. 200000 bytes are more
  // than a Linux pipe holds by default, 65536, so a pipe that nobody empties during the load would
  // hold up the writer.
  Result chatty = sandbox({"--module", probe, "--script", "-"}, "", {"PROBE_CHATTER=200000"});
  EXPECT_EQ(chatty.status, 0) << chatty.err.substr(chatty.err.size() - std::min<std::size_t>(chatty.err.size(), 400));
  EXPECT_EQ(chatty.out, "Probe loaded!\nProbe unloaded!\n");
  // An exact size finds lost and doubled output alike, and a message of the sandbox's own as well.
  EXPECT_EQ(chatty.err.size(), 200000u) << "one load's chatter, once";

  Result gaveUp = sandbox({"--module", probe, "--script", "-"}, "", {"PROBE_EXIT=3"});
  // The module's status 3 appears only in the message; the sandbox's own status is 1, as for a
  // file that cannot be loaded. "Probe loaded!" must not reach the console.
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
  // ESC, BEL, the C1 controls and the lone byte 0x9b come out as \x text; the tab, the dash U+2014
  // and the no-break space pass unchanged, and the carriage return at the end is gone. The
  // literals are split behind \x9b because a hexadecimal escape takes in the hexadecimal digits
  // that follow, so \x9b1 or \x9b2 would be read as one character.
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
  // The match's results go to stderr behind "sandbox: ", and the console has the module's own
  // lines alone. That split lets the two be compared exactly here.
  Result r = sandbox({"--module", FIXTURE_DIR "/probe_plugin" MODULE_SUFFIX});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Probe loaded!\nProbe unloaded!\n");
  EXPECT_EQ(r.err, "sandbox: car Ava boost 0.000000\nsandbox: cvar probe_value 0\n");
}

// A `load` in a script that cannot load the module file is a failed load,
// status 1, with the script's line.
TEST(SandboxInput, AFailedLoadInAScriptEndsAsAFailedLoad) {
  // PROBE_CUT_ON_UNLOAD names the file that is empty after the unload, so the probe gets a copy
  // and the fixture stays whole for other tests. The process id in the name keeps runs at the same
  // time apart.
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
  // Clears what an earlier process of the same id left, or create_symlink would throw on the
  // existing link. The link's target counts from the folder the link is in, so it means n.cfg in
  // dir, which does not exist yet.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir + "/sub");
  std::filesystem::create_symlink("n.cfg", dir + "/link");
  for (const std::string& other :
       {std::string("./n.cfg"), dir + "/n.cfg", std::string("sub/../n.cfg"), std::string("link")}) {
    SCOPED_TRACE(other);
    // The relative spellings mean the same file only from inside dir, hence the cd. exec puts the
    // sandbox in the shell's place, so the status is the sandbox's own.
    std::string command = "cd " + dir + " && exec ";
    command += std::string(SANDBOX) + " --config n.cfg --trace " + other;
    Result r = run({"sh", "-c", command});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "sandbox: command line: --config and --trace name the same file '" + other + "'\n");
    // Holds the refusal to leaving no file behind, and keeps the loop valid: if one pass made
    // n.cfg, the next would test a file that exists.
    EXPECT_FALSE(std::filesystem::exists(dir + "/n.cfg")) << "nothing made";
  }
}

// A byte-order mark at the start is skipped and CRLF line ends read as LF:
// a script saved by a Windows editor runs as it reads.
TEST(SandboxInput, ByteOrderMarkAndCrlfReadAsPlainText) {
  // Either form would break a script read as raw bytes: the byte-order mark would join the first
  // word and make an unknown command, and a carriage return would cling to the end of a line. That
  // the expect log line passes shows that the kickoff ran.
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
  // An empty module stands for the sandbox's default, Kelvora. The expected console text depends
  // on the module, because its load and unload lines appear even though the script fails.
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
    // These problems are met while the script runs, yet carry the 2 of bad input, like a script
    // refused beforehand. Here the module has been loaded, so the console is not empty.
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
  // The console shows the module loaded and unloaded again, since the page is known only from the
  // running module. The first row has a kickoff before its bad line; its message would stand
  // between these lines had anything run.
  EXPECT_EQ(r.out, "Kelvora loaded!\nCVars registered!\nKelvora unloaded!\n") << "no line of the script may run";
}

// The refusals differ by what the widget's kind allows. For the slider's text entry there are two
// grounds: 'abc' fails at its characters, while '*' is among those let through and fails because
// no number is in it.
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
  // The expected out is what the console must show right after the load lines, err the whole of
  // stderr, and mostDraws the highest number of page draws allowed. An empty module means Kelvora,
  // for which the draws are not counted.
  const char* name;
  std::string module, script, out, err;
  int status;
  long mostDraws;
  std::vector<std::string> env = {};
};
void PrintTo(const LongPage& c, std::ostream* os) { *os << c.name; }

class SandboxLongPage : public ::testing::TestWithParam<LongPage> {};

TEST_P(SandboxLongPage, IsReachedWidgetByWidget) {
  const LongPage& c = GetParam();
  std::vector<std::string> args{SANDBOX, "--script", "-"};
  if (!c.module.empty()) args.insert(args.end(), {"--module", c.module});
  Result r = run(args, c.script, c.env);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, c.err);
  const std::string loaded = c.module.empty() ? "Kelvora loaded!\nCVars registered!\n" : "Page loaded!\n";
  // Only the start is compared, as the fixture's draw count follows. This has to be an assertion:
  // the pointer passed to sscanf below is moved by the lengths compared here and would pass the
  // end of a shorter output.
  ASSERT_EQ(r.out.rfind(loaded + c.out, 0), 0u) << "the console:\n" << r.out;
  if (c.module.empty()) return;
  long draws = 0;
  // Reading directly behind the expected text also catches an extra line there, since sscanf must
  // find "page drawn" at that place and returns 1 only when the number was read.
  EXPECT_EQ(std::sscanf(r.out.c_str() + loaded.size() + c.out.size(), "page drawn %ld times", &draws), 1) << r.out;
  EXPECT_LE(draws, c.mostDraws);
}

// The expected out lists, in script order, what the page logged. A row with status 2 may still
// have some: the drag to 12 takes the slider to its end, which logs delay 10, and is then refused,
// while a missing widget is refused with nothing logged. OddDescriptorSaidOnce unloads and loads
// in its script, so its out holds the first unload's count and the second load's line, and the
// count read after them belongs to the second load; its err has each complaint once for two loads.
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

}  // namespace
