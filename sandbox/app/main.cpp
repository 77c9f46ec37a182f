// quarlen-sandbox: the stand-in host on the command line. It loads a plugin
// module exactly as the host does and plays a scripted match against it.
//
// stdout carries the host's console and nothing else; everything the sandbox
// says itself goes to stderr, each line beginning "sandbox: ".
#include <exception>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "exit_status.h"
#include "inputs.h"
#include "lines.h"
#include "match_runner.h"
#include "options.h"
#include "platform.h"
#include "run_files.h"
#include "script.h"
#include "stop.h"
#include "trial_load.h"
#include "views.h"

namespace {

using namespace sandbox;

void say(const std::string& text) {
  // One "sandbox: " per line, even when a text brings its own line breaks;
  // what came from a module or a script never reaches the terminal raw.
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) std::cerr << "sandbox: " << terminalSafe(line) << '\n';
  std::cerr.flush();
}

// Kelvora's default match is no match for another module: without a script,
// another module plays the neutral one.
Script matchFor(const Options& opt, Script script, const MatchRunner& runner) {
  if (opt.script || runner.pluginClass() == "Kelvora") return script;
  return parseScript(kNeutralMatch, kNeutralMatchName);
}

std::optional<Script> readAndParseScript(const Options& opt) {
  std::string name;
  auto text = readScript(opt, name, say);
  if (!text) return std::nullopt;
  try {
    return parseScript(*text, name);
  } catch (const ScriptError& e) {
    say(e.what());
    return std::nullopt;
  }
}

// [SECTION] The run: read inputs, open outputs, play, finish

int runSandbox(const Options& opt) {
  auto script = readAndParseScript(opt);
  if (!script) return kExitBadInput;
  Views views(opt);
  if (auto bad = views.readInput(say)) return *bad;

  World& world = World::get();
  world.reset();
  world.setJournaling(false);
  RunFiles files(say);
  if (auto bad = files.open(opt.config, opt.trace, world)) return *bad;
  SettingsHost host;
  if (auto bad = views.open(host, say)) return *bad;

  // What the sandbox says is also shown in the live window's console.
  std::vector<std::string> notes;
  const Say sayAndNote = [&](const std::string& line) {
    say(line);
    notes.push_back(line);
  };
  MatchRunner runner(world, host, modulePath(opt), sayAndNote);
  try {
    runner.load();
  } catch (const LoadError& e) {
    say(e.what());
    return kExitLoadFailed;
  }
  files.noteStart(world);

  const Script match = matchFor(opt, std::move(*script), runner);
  int code = runner.checkAgainstPage(match) ? runner.run(match) : kExitBadInput;
  code = views.show(code, runner, world, host, say, sayAndNote, notes);
  runner.unload();  // as the host does at exit
  files.finish(world, code);
  if (consoleLost()) keepFirstFailure(code, kExitConsoleLost);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == kTrialArgument) return runTrialChild(argc, argv);
  Options opt;
  // Before any file is opened: a closed stdout is a lost console, a closed
  // stdin reads nothing.
  const platform::StandardStreams closed = platform::prepareStandardStreams();
  opt.stdinClosed = closed.stdinClosed;
  if (closed.stdoutClosed) markConsoleLost();
  if (auto stop = parseArgs(argc, argv, opt, say)) return *stop;
  watchStopSignals();
  int code = kExitInternalError;
  try {
    code = runSandbox(opt);
  } catch (const std::exception& e) {
    say(std::string("internal error: ") + e.what());
  }
  // A signal decides the status, whatever it interrupted.
  if (const int sig = stopRequested()) return kExitSignalBase + sig;
  return code;
}
