// The views of a sandbox built with graphics: the headless renderer for
// --screenshot and the live window for --gui.
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>

#include "app/input_help.h"
#include "app/inputs.h"
#include "app/views.h"
#include "base/text.h"
#include "base/text_sink.h"
#include "live/live_window.h"
#include "platform/platform.h"
#include "platform/stop.h"

namespace sandbox {

namespace {

int statusOf(LiveEnd end) {
  switch (end) {
    case LiveEnd::Closed:
      return kExitDone;
    case LiveEnd::ExpectFailed:
      return kExitExpectFailed;
    case LiveEnd::BadInput:
      return kExitBadInput;
    case LiveEnd::OutputFailed:
      return kExitOutputFailed;
  }
  SANDBOX_INTERNAL_ERROR("a live window that ended in no known way");
}

}  // namespace

std::vector<std::pair<std::string, std::string>> guiInputHelp() { return referenceOf(actionTable()); }

struct Views::Impl {
  const Options& opt;
  LiveOptions live;
  std::optional<std::string> inputText;
  // The live window writes its own screenshot; without it the headless renderer does.
  bool headless() const { return opt.screenshot && !opt.gui; }
};

Views::Views(const Options& opt) : impl_(std::make_unique<Impl>(Impl{opt, {}, {}})) {}
Views::~Views() = default;

std::optional<int> Views::readInput(const TextSink& say) {
  const auto& file = impl_->opt.guiInput;
  if (!file) return std::nullopt;
  auto text = readTextFile(file->given, kGuiInput, say);
  if (!text) return kExitBadInput;
  return takeInput(text, say);
}

std::optional<std::string> Views::inputText() const { return impl_->inputText; }

std::optional<int> Views::takeInput(const std::optional<std::string>& text, const TextSink& say) {
  const auto& file = impl_->opt.guiInput;
  if (!file || !text) return std::nullopt;
  try {
    impl_->live.input = parseGuiInput(*text, file->given);
    impl_->inputText = text;
    // Fixed before the module runs, as the command line's files are.
    for (auto& action : impl_->live.input->actions)
      if (action.file) action.file = fileNamed(action.file->given);
  } catch (const ScriptError& e) {
    say(e.what());
    return kExitBadInput;
  }
  return std::nullopt;
}

std::optional<int> Views::checkOutputs(const TextSink& say) const {
  // Checked at the absolute path the views will write; named as given.
  auto refused = [&](const std::string& prefix, const NamedFile& file) {
    const auto why = platform::cannotWrite(file.path);
    if (why) say(prefix + "cannot write screenshot '" + file.given + "': " + *why);
    return why.has_value();
  };
  if (impl_->opt.screenshot && refused("", *impl_->opt.screenshot)) return kExitOutputFailed;
  if (impl_->live.input)
    for (const auto& action : impl_->live.input->actions)
      if (action.kind == ActionKind::Screenshot && refused(located(impl_->live.input->file, action.line), *action.file))
        return kExitOutputFailed;
  if (impl_->opt.gui && !platform::hasDisplay()) {
    say("cannot open a window: no display (set DISPLAY, or run under xvfb-run)");
    return kExitBadInput;
  }
  return std::nullopt;
}

std::optional<int> Views::open(SettingsHost& host, const TextSink& say) {
  const Options& opt = impl_->opt;
  if (!impl_->headless()) return std::nullopt;
  try {
    host.startOffscreen();
  } catch (const std::exception& e) {
    say(std::string(e.what()) + "; no screenshot can be written to '" + opt.screenshot->given + "'");
    return kExitOutputFailed;
  }
  return std::nullopt;
}

int Views::show(int code, MatchRunner& runner, World& world, SettingsHost& host, const TextSink& say,
                const TextSink& sayAndNote, const std::vector<Note>& notes) {
  const Options& opt = impl_->opt;
  // Done with the page, a player's mouse leaves it; after a `ui hover` it
  // rests there with its tooltip.
  host.leaveUnlessHovering();
  // With --watch a script that failed still opens the window, its failure
  // in the console, to wait there for the next build; closed, the run
  // keeps the script's status.
  if (opt.gui && (code == kExitDone || opt.watch)) {
    impl_->live.screenshot = opt.screenshot;
    impl_->live.watch = opt.watch;
    impl_->live.stopping = stopping;
    keepFirstFailure(code, statusOf(runLiveWindow(runner, world, host, impl_->live, sayAndNote, notes)));
  }
  if (!impl_->headless()) return code;
  const SettingsHost::OwnDraws picture(host, "picture");
  host.frame();  // also without a page: the empty window is what the host shows
  try {
    host.writePng(opt.screenshot->path.string());
  } catch (const std::exception&) {
    say("cannot write screenshot '" + opt.screenshot->given + "'");
    keepFirstFailure(code, kExitOutputFailed);
  }
  return code;
}

}  // namespace sandbox
