#include "session/match_runner.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "base/keys.h"
#include "base/lines.h"
#include "base/text.h"
#include "loader/admission.h"
#include "platform/stop.h"

namespace sandbox {

namespace {

std::string fixed6(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f", v);
  return buf;
}

// %.9g tells any two floats apart.
std::string nineDigits(float v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v));
  return buf;
}
std::string bothForms(float v) { return fixed6(v) + " (" + nineDigits(v) + ")"; }

float asFloat(const std::string& text) { return std::strtof(text.c_str(), nullptr); }

// "match.qsc:4 (kickoff)", for a report of what was playing.
std::string playing(const Script& script, const Command& cmd) {
  return script.file + ":" + std::to_string(cmd.line) + " (" + wordsOf(cmd.op) + ")";
}

// Tells the watch the script line whose work begins, and that the script is
// done however its walk ends.
struct LineWatch {
  const TextSink& sink;
  ~LineWatch() {
    if (sink) sink({});
  }
  void at(const Script& script, const Command& cmd) const {
    if (sink) sink(script.file + ":" + std::to_string(cmd.line));
  }
};

}  // namespace

MatchRunner::MatchRunner(World& world, SettingsHost& host, NamedFile module, TextSink say, TrialLoad trial)
    : world_(world),
      host_(host),
      module_(std::move(module.path)),
      name_(std::move(module.given)),
      say_(std::move(say)),
      trial_(std::move(trial)) {}

MatchRunner::~MatchRunner() { unload(); }

void MatchRunner::load() { admit({}); }

// The new module is opened from a private copy and checked (on a reload
// also tried in a child process) before the one loaded until now goes, so
// that a file that cannot be loaded leaves that one in place.
void MatchRunner::admit(const TrialLoad& trial) {
  // Told before the library is opened: a build whose load ends this process
  // has been tried too.
  auto stamp = stampOf(module_);
  if (watch_.trying) watch_.trying(stamp);
  AdmittedModule admitted = admitModule(module_, name_, trial, std::move(stamp));
  unload();
  plugin_ = LoadedPlugin::load(std::move(admitted.library), world_, name_);
  copy_ = std::move(admitted.copy);
  loadedStamp_ = admitted.stamp;
  host_.attach(plugin_->settings());
}

std::string MatchRunner::pluginClass() const {
  const char* name = plugin_ ? plugin_->descriptor().className : nullptr;
  return name ? name : "";
}

void MatchRunner::unload() {
  if (!plugin_) return;
  host_.attach(nullptr);
  plugin_->unload();
  plugin_.reset();
}

bool MatchRunner::tryLoad() {
  try {
    load();
  } catch (const LoadError& e) {
    say_(e.what());
    return false;
  }
  return true;
}

bool MatchRunner::reload() {
  try {
    admit(plugin_ ? trial_ : TrialLoad{});
  } catch (const LoadError& e) {
    say_(std::string(e.what()) + (plugin_ ? "; the module loaded before stays" : ""));
    return false;
  }
  return true;
}

int MatchRunner::run(const Script& script) {
  // A failed expectation is reported and the run goes on, so that one run
  // shows every one that fails.
  bool expectFailed = false;
  const LineWatch lines{watch_.line};
  for (const auto& cmd : script.commands) {
    if (stopping()) break;  // the caller ends the run as at exit
    lines.at(script, cmd);
    if (watch_.playing) watch_.playing(playing(script, cmd));
    const int code = step(script, cmd);
    finished();
    if (code == kExitExpectFailed)
      expectFailed = true;
    else if (code != kExitDone)
      return code;
  }
  return expectFailed ? kExitExpectFailed : kExitDone;
}

namespace {

bool isUi(Op op) {
  return op == Op::UiClick || op == Op::UiDrag || op == Op::UiType || op == Op::UiSelect || op == Op::UiHover;
}

bool takesText(WidgetKind k) { return k == WidgetKind::Slider || k == WidgetKind::Field; }

// Why the line's action cannot work the widget its label names; empty when it can.
std::string actionProblem(const Command& cmd, WidgetKind kind) {
  const std::string none = "'" + cmd.label + "' is none (" + wordsOf(Op::UiClick) + " works it)";
  const std::string words = wordsOf(cmd.op);
  if (cmd.op == Op::UiType && kind == WidgetKind::Colour)
    return colourChannels(cmd.text) ? std::string()
                                    : words + " into the colour editor '" + cmd.label +
                                          "' takes #rrggbb or #rrggbbaa, not '" + cmd.text + "'";
  if (cmd.op == Op::UiDrag && !takesText(kind)) return words + " needs a slider; " + none;
  if (cmd.op == Op::UiType && !takesText(kind)) return words + " needs a slider or a text field; " + none;
  if (cmd.op == Op::UiType && kind == WidgetKind::Slider)
    if (auto why = sliderEntryRefuses(cmd.text))
      return "the slider's text entry would not take '" + cmd.text + "': " + *why;
  if (cmd.op == Op::UiSelect && kind != WidgetKind::Combo && kind != WidgetKind::List)
    return words + " needs a combo or a list box; '" + cmd.label + "' is none";
  return {};
}

}  // namespace

// Once a line has clicked a header, a tree node, a tab or a button (which
// may open a popup), or pressed a key, later lines may name widgets it shows: those are found
// when they play.
bool MatchRunner::checkAgainstPage(const Script& script) {
  bool opened = false;
  const LineWatch lines{watch_.line};
  const SettingsHost::OwnDraws own(host_, "check");
  for (const auto& cmd : script.commands) {
    opened = opened || cmd.op == Op::UiKey;  // Enter may submit what shows more
    if (!isUi(cmd.op) || !host_.attached()) continue;
    lines.at(script, cmd);
    std::string problem;
    const auto w = host_.find(cmd.label, &problem, false);
    if (!w && opened) continue;
    if (w) {
      opened = opened || w->kind == WidgetKind::Header || w->kind == WidgetKind::Tree || w->kind == WidgetKind::Tab ||
               w->kind == WidgetKind::Button;
      problem = actionProblem(cmd, w->kind);
    }
    if (!problem.empty()) {
      say_(located(script.file, cmd.line) + problem);
      return false;
    }
  }
  return true;
}

bool MatchRunner::needPage(const Script& script, const Command& cmd) {
  if (host_.attached()) return true;
  say_(located(script.file, cmd.line) + (plugin_ ? "the plugin has no settings page" : "no plugin is loaded"));
  return false;
}

// [SECTION] One command: every Op has its case, so that a new row of the
// command table does not compile until it is played here

int MatchRunner::step(const Script& script, const Command& cmd) {
  switch (cmd.op) {
    case Op::Car:
      world_.addCar(cmd.car, cmd.withBoost);
      return kExitDone;
    case Op::NullCar:
      world_.addNullCar();
      return kExitDone;
    case Op::NullSlot:
      world_.addNullSlot();
      return kExitDone;
    case Op::Remove:
      if (auto car = world_.findCar(cmd.car)) world_.removeCar(*car);
      return kExitDone;
    case Op::Kickoff:
      world_.kickoff();
      return kExitDone;
    case Op::Wait:
      world_.advance(cmd.number);
      return kExitDone;
    case Op::NoGame:
    case Op::Game:
      world_.setGame(cmd.op == Op::Game);
      return kExitDone;
    case Op::Set:
      return set(script, cmd);
    case Op::UiClick:
      return onPage(script, cmd, [&](std::string& why) { return host_.click(cmd.label, &why); });
    case Op::UiDrag:
      return onPage(script, cmd, [&](std::string& why) { return dragTo(cmd, why); });
    case Op::UiType:
      return onPage(script, cmd, [&](std::string& why) { return host_.type(cmd.label, cmd.text, &why); });
    case Op::UiSelect:
      return onPage(script, cmd, [&](std::string& why) { return host_.select(cmd.label, cmd.text, &why); });
    case Op::UiHover:
      return onPage(script, cmd, [&](std::string& why) {
        auto tip = host_.hover(cmd.label, &why);
        if (tip) say_("tooltip: " + *tip);
        return tip.has_value();
      });
    case Op::UiKey:
      return onPage(script, cmd, [&](std::string&) {
        const auto key = readKey(cmd.text);
        if (!key) SANDBOX_INTERNAL_ERROR("a key the script's check let through: " + cmd.text);
        host_.pressKey(*key);
        return true;
      });
    case Op::UiList:
      return onPage(script, cmd, [&](std::string&) {
        for (const auto& w : host_.widgets())
          say_("widget: " + std::string(kindName(w.kind)) + " " + quotedWord(w.name));
        return true;
      });
    case Op::Draw:
      return onPage(script, cmd, [&](std::string&) {
        host_.idleFrame();
        return true;
      });
    case Op::Show:
      show();
      return kExitDone;
    case Op::ExpectBoost:
      return expect(script, cmd, boostFailure(cmd));
    case Op::ExpectCvar:
      return expect(script, cmd, cvarFailure(cmd));
    case Op::ExpectLog:
      return expect(script, cmd, logFailure(cmd));
    case Op::Unload:
      return unloadStep(script, cmd);
    case Op::Load:
      return loadStep(script, cmd);
  }
  SANDBOX_INTERNAL_ERROR("a command of no known kind");
}

int MatchRunner::set(const Script& script, const Command& cmd) {
  if (world_.setCvarFromConsole(cmd.variable, cmd.text)) return kExitDone;
  say_(located(script.file, cmd.line) + "no console variable '" + cmd.variable + "'");
  return kExitBadInput;
}

int MatchRunner::onPage(const Script& script, const Command& cmd, const std::function<bool(std::string&)>& act) {
  if (!needPage(script, cmd)) return kExitBadInput;
  std::string why;
  if (act(why)) return kExitDone;
  say_(located(script.file, cmd.line) + (why.empty() ? "the settings page has no widget '" + cmd.label + "'" : why));
  return kExitBadInput;
}

// A drag that stops short, as the command says it.
bool MatchRunner::dragTo(const Command& cmd, std::string& why) {
  SettingsHost::DragShort stopped;
  if (host_.dragTo(cmd.label, cmd.number, stopped)) return true;
  const std::string words = wordsOf(cmd.op);
  if (!stopped.found) {
    why = stopped.problem;
  } else if (!stopped.reached) {
    why = words + ": '" + cmd.label + "' shows no number";
  } else {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", *stopped.reached);
    why = words + " takes '" + cmd.label + "' only as far as " + buf + ", as a mouse on the slider can; use " +
          wordsOf(Op::UiType);
  }
  return false;
}

int MatchRunner::unloadStep(const Script& script, const Command& cmd) {
  if (!plugin_) {
    say_(located(script.file, cmd.line) + "no plugin is loaded");
    return kExitBadInput;
  }
  unload();
  return kExitDone;
}

int MatchRunner::loadStep(const Script& script, const Command& cmd) {
  const std::string where = located(script.file, cmd.line);
  if (plugin_) {
    say_(where + "the plugin is loaded already");
    return kExitBadInput;
  }
  try {
    load();
  } catch (const LoadError& e) {
    say_(where + e.what());
    return kExitLoadFailed;
  }
  return kExitDone;
}

void MatchRunner::show() {
  for (const auto& car : world_.cars()) {
    if (!car.address)
      say_("car (null element)");
    else if (!car.hasBoost)
      say_("car " + car.owner + " no boost component");
    else
      say_("car " + car.owner + " boost " + fixed6(car.boost));
  }
  for (const auto& cv : world_.cvars()) say_("cvar " + cv.name + " " + cv.value);
}

// [SECTION] Expectations: each failure is said with both forms of the value
// (six decimals and nine digits), and the run goes on.

int MatchRunner::expect(const Script& script, const Command& cmd, const std::optional<std::string>& failure) {
  if (!failure) return kExitDone;
  say_(located(script.file, cmd.line) + *failure);
  return kExitExpectFailed;
}

std::optional<std::string> MatchRunner::boostFailure(const Command& cmd) const {
  const float want = static_cast<float>(cmd.number);
  auto car = world_.findCar(cmd.car);
  auto boost = car ? world_.boostOf(*car) : std::nullopt;
  if (!boost) return "expected boost of " + cmd.car + " " + cmd.text + ", got no boost component";
  if (std::bit_cast<std::uint32_t>(*boost) == std::bit_cast<std::uint32_t>(want)) return std::nullopt;
  return "expected boost of " + cmd.car + " " + cmd.text + " (" + nineDigits(want) + "), got " + bothForms(*boost);
}

std::optional<std::string> MatchRunner::cvarFailure(const Command& cmd) const {
  auto value = world_.cvarValue(cmd.variable);
  if (!value) return "expected cvar " + cmd.variable + " " + cmd.text + ", got no such variable";
  if (cmd.asText) {
    if (*value == cmd.text) return std::nullopt;
    return "expected cvar " + cmd.variable + " \"" + cmd.text + "\", got \"" + *value + "\"";
  }
  const float want = static_cast<float>(cmd.number);
  if (asFloat(*value) == want) return std::nullopt;
  return "expected cvar " + cmd.variable + " " + cmd.text + " (" + nineDigits(want) + "), got " + *value + " (" +
         nineDigits(asFloat(*value)) + ")";
}

std::optional<std::string> MatchRunner::logFailure(const Command& cmd) {
  const auto& console = world_.console();
  for (std::size_t i = logMark_; i < console.size(); ++i) {
    if (console[i].text != cmd.text) continue;
    logMark_ = i + 1;
    return std::nullopt;
  }
  return "expected log \"" + cmd.text + "\", got " +
         (console.size() > logMark_ ? "\"" + console.back().text + "\" last" : "no new line");
}

}  // namespace sandbox
