// The views of a sandbox built without graphics (the Windows build): the
// options that need them are refused before anything runs.
#include "app/input_help.h"
#include "app/views.h"
#include "base/text_sink.h"

namespace sandbox {

// With no window to take input there are no input actions to list, so the help gets an empty
// table.
std::vector<std::pair<std::string, std::string>> guiInputHelp() { return {}; }

struct Views::Impl {
  // Set once from the options, true for --gui or a screenshot, and read by checkOutputs() alone.
  bool asked;
};

Views::Views(const Options& opt) : impl_(std::make_unique<Impl>(Impl{opt.gui || opt.screenshot.has_value()})) {}
Views::~Views() = default;

std::optional<int> Views::readInput(const TextSink&) { return std::nullopt; }
std::optional<std::string> Views::inputText() const { return std::nullopt; }
// An empty result means nothing is wrong: play() goes on, and any input given is ignored here.
std::optional<int> Views::takeInput(const std::optional<std::string>&, const TextSink&) { return std::nullopt; }

std::optional<int> Views::checkOutputs(const TextSink& say) const {
  if (!impl_->asked) return std::nullopt;
  say(std::string("this build of the sandbox has no graphics: ") + optionRow(&Options::screenshot).flag + " and " +
      optionRow(&Options::gui).flag + " are not available");
  return kExitBadInput;
}

// The worker's play() calls this before it loads the module, so a refusal ends the run with none
// of the module's code entered.
std::optional<int> Views::open(SettingsHost&, const TextSink& say) { return checkOutputs(say); }

// The match's status passes through untouched, so play() goes on to the unload with it.
int Views::show(int code, MatchRunner&, World&, SettingsHost&, const TextSink&, const TextSink&,
                const std::vector<Note>&) {
  return code;
}

}  // namespace sandbox
