// The session: a checked script run against the simulated match, the module
// (admitted and loaded as the host loads it) and the host's settings window.
// The live window drives the same runner.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/exit_status.h"
#include "base/named_file.h"
#include "base/text_sink.h"
#include "gui/settings_host.h"
#include "loader/admission.h"
#include "loader/module_copy.h"
#include "loader/module_loader.h"
#include "pluginsdk/world.h"
#include "script/script.h"

namespace sandbox {

class MatchRunner {
 public:
  // `say` receives everything the sandbox itself says, without the
  // "sandbox: " prefix. `world` and `host` are the caller's and must outlive
  // the runner, whose destructor unloads the module through both; `say` is
  // kept, and what it refers to must outlive the runner too. `module` is
  // opened by its path, absolute (a reload reads the file again wherever
  // the module took the process's directory), and named as given. `trial`
  // is how a reload tries a new build before the playing module goes
  // (admission.h); kept, as `say` is.
  MatchRunner(World& world, SettingsHost& host, NamedFile module, TextSink say, TrialLoad trial);
  ~MatchRunner();

  // Loads the module as the host does at start. Throws LoadError. The run
  // plays in a worker process of its own, so a module that crashes here
  // takes down only that.
  void load();
  // Unloads it as the host does at exit; nothing when not loaded.
  void unload();
  bool loaded() const { return plugin_ != nullptr; }
  // The loaded module's class name, as its descriptor gives it; empty when
  // none is loaded.
  std::string pluginClass() const;
  // Loads as load() does; says why when the module cannot be loaded, and
  // returns false.
  bool tryLoad();
  // Opens the module file again from disk (a new private copy of it) and
  // swaps it in: a rebuilt module is tried in the same match, its console
  // variables kept. The new one's load is tried first (the trial): when the
  // new file cannot be loaded, or crashes, the module loaded until then
  // stays; says why and returns false.
  bool reload();
  // The module file, absolute, and its name as given (for messages).
  const std::filesystem::path& module() const { return module_; }
  const std::string& moduleName() const { return name_; }
  // The module file's time and size when it was last loaded, to tell a
  // rebuilt one; nothing when it could not be read.
  const std::optional<FileStamp>& loadedStamp() const { return loadedStamp_; }

  // What the settings page shows decides some lines before any runs: every
  // ui command's label must name one widget of the page, of a kind its
  // action works (drag: a slider or drag; type: those or a text field;
  // select: a combo or list box). Says what is wrong with FILE:LINE and
  // returns false.
  bool checkAgainstPage(const Script& script);

  // Runs every command; stops at the first that fails and returns its code
  // (failed expectations are reported and the run goes on; status 3).
  int run(const Script& script);

  // Told before each command run() plays where it is ("match.qsc:4
  // (kickoff)"), and after each that finished; `line` the script line whose
  // work begins ("match.qsc:4"), in checkAgainstPage() as in run(), and an
  // empty text once either is done with the script; `trying` the module
  // file's state before each load or reload of it, loaded or refused. Kept
  // until replaced: what it refers to must outlive the runner's use of it.
  struct Watch {
    TextSink playing;
    TextSink line;
    std::function<void()> finished;
    std::function<void(const std::optional<FileStamp>&)> trying;
  };
  void setWatch(Watch watch) { watch_ = std::move(watch); }
  // Tells the watch that a step outside run() finished (the live window's).
  void finished() const {
    if (watch_.finished) watch_.finished();
  }

 private:
  int step(const Script& script, const Command& cmd);
  void admit(const TrialLoad& trial);
  int set(const Script& script, const Command& cmd);
  // A page command: `act` is false, saying why, when it cannot be done.
  int onPage(const Script& script, const Command& cmd, const std::function<bool(std::string&)>& act);
  bool dragTo(const Command& cmd, std::string& why);
  int unloadStep(const Script& script, const Command& cmd);
  int loadStep(const Script& script, const Command& cmd);
  void show();
  int expect(const Script& script, const Command& cmd, const std::optional<std::string>& failure);
  std::optional<std::string> boostFailure(const Command& cmd) const;
  std::optional<std::string> cvarFailure(const Command& cmd) const;
  std::optional<std::string> logFailure(const Command& cmd);
  bool needPage(const Script& script, const Command& cmd);

  World& world_;
  SettingsHost& host_;
  std::filesystem::path module_;
  std::string name_;
  TextSink say_;
  TrialLoad trial_;
  std::optional<ModuleCopy> copy_;  // outlives the plugin loaded from it
  std::unique_ptr<LoadedPlugin> plugin_;
  std::optional<FileStamp> loadedStamp_;
  std::size_t logMark_ = 0;  // console lines before this one are spent by `expect log`
  Watch watch_;
};

}  // namespace sandbox
