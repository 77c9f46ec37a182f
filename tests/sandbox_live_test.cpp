// The settings window as people see it: headless screenshots, and the live
// window under Xvfb with its console, panel, synthetic input and reloads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stb/stb_image.h>
#include <stdio.h>
#include <sys/inotify.h>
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
#include "gui/settings_host.h"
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
