// The worker process: the run as the sandbox hands it over (brief.h), played
// against the module loaded into this process, its progress streamed to
// the sandbox (link.h). Its stdout is the host's console; its stderr
// goes to the sandbox, which passes it on.
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "app/say.h"
#include "app/views.h"
#include "app/worker_main.h"
#include "base/exit_status.h"
#include "base/text_sink.h"
#include "files/run_files.h"
#include "platform/platform.h"
#include "platform/stop.h"
#include "script/script.h"
#include "session/match_runner.h"
#include "worker/brief.h"
#include "worker/records.h"
#include "worker/supervisor.h"
#include "worker/trial_load.h"
#include "worker/worker_link.h"

namespace sandbox {

namespace {

// Kelvora's default match is no match for another module: without a script,
// another module plays the neutral one.
Script matchFor(const Options& opt, Script script, const MatchRunner& runner) {
  if (opt.script || runner.pluginClass() == "Kelvora") return script;
  return parseScript(kNeutralMatch, kNeutralMatchName);
}

int play(const Brief& brief, const Options& opt, WorkerLink& link) {
  Script script = parseScript(brief.scriptText, brief.scriptName);  // checked by the sandbox
  Views views(opt);
  if (auto bad = views.takeInput(brief.guiInput, say)) return *bad;

  World& world = World::get();
  world.reset();
  world.setJournaling(false);
  world.setStoredValues(brief.stored);
  connectConsole(world, say);
  world.setNoticeSink(say);
  SettingsHost host;
  if (auto bad = views.open(host, say)) return *bad;
  // An exception out of the module's code is the module's fault, as a crash.
  world.setFaultSink(WorkerLink::moduleThrew);
  host.setFaultSink(WorkerLink::moduleThrew);

  // What the sandbox says is also shown in the live window's console.
  std::vector<Note> notes;
  for (const auto& text : brief.notes) notes.push_back({0, text});
  const TextSink sayAndNote = [&](const std::string& line) {
    say(line);
    notes.push_back({world.console().size(), line});
  };
  MatchRunner runner(world, host, modulePath(opt), sayAndNote,
                     [bound = hangBound(opt)](const std::filesystem::path& copy, const std::string& shownAs) {
                       trialLoad(copy, shownAs, bound);
                     });
  link.attach(world, host, runner);
  link.playing(kFirstLoad, Phase::FirstLoad);
  try {
    runner.load();
  } catch (const LoadError& e) {
    say(e.what());
    return kExitLoadFailed;
  }
  link.baseline(world);
  link.playing("the check of the script against the settings page");

  const Script match = matchFor(opt, std::move(script), runner);
  int code = runner.checkAgainstPage(match) ? runner.run(match) : kExitBadInput;
  link.phase(opt.gui ? "live" : "end");
  if (opt.gui) link.playing("the live window");
  code = views.show(code, runner, world, host, say, sayAndNote, notes);
  link.phase("unload");
  link.playing("the module's unload at exit", Phase::Unloading);
  runner.unload();  // as the host does at exit
  link.settled(world);
  if (consoleLost()) keepFirstFailure(code, kExitConsoleLost);
  return code;
}

}  // namespace

int runWorker() {
  if (!platform::startedAsWorker()) {
    say(std::string(kWorkerArgument) + " is not for people: the sandbox starts its worker process itself");
    return kExitBadInput;
  }
  platform::prepareChild();
  watchStopSignals();
  WorkerLink link(false);
  sayThrough([](const std::string& text) {
    if (!WorkerLink::say(text)) platform::writeStderr(saidLines(text));
  });
  int code = kExitInternalError;
  try {
    const Brief brief = briefOf(platform::readBrief(recordLine(ToWorker::BriefEnd)));
    if (brief.consoleLost) markConsoleLost();
    const Options opt = optionsOf(brief.options);
    link = WorkerLink(opt.trace.has_value());
    code = play(brief, opt, link);
  } catch (const std::exception& e) {
    say(std::string("internal error: ") + e.what());
  }
  if (const int sig = stopRequested()) code = kExitSignalBase + sig;
  link.end(code);
  return code;
}

}  // namespace sandbox
