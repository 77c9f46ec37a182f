// quarlen-sandbox: the stand-in host on the command line. It loads a plugin
// module exactly as the host does and plays a scripted match against it.
//
// stdout carries the host's console and nothing else; everything the sandbox
// says itself goes to stderr, each line beginning "sandbox: ".
#include <cerrno>
#include <exception>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#endif

#include "lines.h"
#include "match_runner.h"
#include "module_probe.h"
#include "options.h"
#include "script.h"
#include "settings_file.h"
#include "stop_request.h"
#include "trace.h"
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

// An output that failed at the end of a run: said, and the run's status
// unless an earlier failure set one.
void reportEnd(int& code, const std::exception& e) {
  say(e.what());
  keepFirstFailure(code, kExitOutputFailed);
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

// [SECTION] The run's outputs besides the console: kept settings and the trace

class Outputs {
 public:
  // Says why and returns the exit status when an output cannot be had.
  std::optional<int> open(const Options& opt, World& world) {
    if (opt.config) {
      try {
        settings_ = SettingsFile::open(*opt.config, say);
      } catch (const SettingsError& e) {
        say(e.what());
        return kExitBadInput;
      }
      world.setStoredValues(settings_->values());
    }
    if (opt.trace) {
      try {
        trace_.emplace(*opt.trace);
      } catch (const std::exception& e) {
        if (!stopping()) say(e.what());  // a stop interrupted its open (a FIFO with no reader)
        return kExitOutputFailed;
      }
      world.setCallSink([this, &world](const Call& call) { trace_->write(world, call); });
    }
    if (consoleLost()) say("the console (stdout) is closed: the run ends as the host ends at exit");
    // A console that takes no more ends the run at its next step.
    world.setConsoleSink([](const std::string& line) {
      if (consoleLost()) return;
      std::cout << line << '\n';
      std::cout.flush();
      if (std::cout) return;
      markConsoleLost();
      say("the console (stdout) cannot be written: the run ends as the host ends at exit");
    });
    return std::nullopt;
  }

  // What the run starts from, so that only its own changes are kept.
  void noteStart(const World& world) {
    for (const auto& cv : world.cvars()) started_[cv.name] = cv.value;
  }

  // Keeps the variables the run changed and closes the trace.
  void finish(World& world, int& code) {
    if (settings_) {
      std::map<std::string, std::string> changes;
      for (const auto& cv : world.cvars()) {
        auto before = started_.find(cv.name);
        if (cv.saveToCfg && (before == started_.end() || before->second != cv.value)) changes[cv.name] = cv.value;
      }
      try {
        settings_->update(changes);
      } catch (const std::exception& e) {
        reportEnd(code, e);
      }
    }
    if (trace_) {
      world.setCallSink({});
      try {
        trace_->close();
      } catch (const std::exception& e) {
        reportEnd(code, e);
      }
    }
  }

 private:
  std::optional<SettingsFile> settings_;
  std::optional<TraceFile> trace_;
  std::map<std::string, std::string> started_;
};

// [SECTION] The run: read inputs, open outputs, play, finish

int runSandbox(const Options& opt) {
  auto script = readAndParseScript(opt);
  if (!script) return kExitBadInput;
  Views views(opt);
  if (auto bad = views.readInput(say)) return *bad;

  World& world = World::get();
  world.reset();
  world.setJournaling(false);
  Outputs outputs;
  if (auto bad = outputs.open(opt, world)) return *bad;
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
  outputs.noteStart(world);

  int code = runner.checkAgainstPage(*script) ? runner.run(*script) : kExitBadInput;
  code = views.show(code, runner, world, host, say, sayAndNote, notes);
  runner.unload();  // as the host does at exit
  outputs.finish(world, code);
  if (consoleLost()) keepFirstFailure(code, kExitConsoleLost);
  return code;
}

// Descriptors 0, 1 and 2 are made valid before any file is opened, so that
// nothing the run opens becomes one of them: a trace file would take the
// console's lines. A closed stdout is a lost console; the rest just reads
// or writes nothing.
void prepareStandardStreams(Options& opt) {
#if !defined(_WIN32)
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) continue;
    if (fd == 0) opt.stdinClosed = true;
    if (fd == 1) markConsoleLost();
  }
#else
  (void)opt;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == kProbeArgument) return runProbe(argc, argv);
  Options opt;
  prepareStandardStreams(opt);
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
