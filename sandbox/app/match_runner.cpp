/*
 * Plays a script's commands in order against a simulated world and the settings page of a loaded
 * plugin, and turns the outcome into an exit code. run() hands the commands to step(), which acts
 * on the world or the page and reports trouble with the command's place in the script.
 * checkAgainstPage() compares the ui commands with the page's widgets without performing them. The
 * page belongs to the plugin, so loading attaches it and unloading detaches it first. The place
 * reached in the console log carries over from one log expectation to the next.
 */
#include "match_runner.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "lines.h"
#include "stop_request.h"

namespace sandbox {

namespace {

// The largest float has 39 digits before the point, so with sign, point and six decimals it takes
// 47 characters and fits the buffer.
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
// 0.1f reads "0.100000 (0.100000001)": the second form shows a difference the first rounds away.
std::string bothForms(float v) { return fixed6(v) + " (" + nineDigits(v) + ")"; }

// Text that starts with no number reads as 0, and whatever follows a number is ignored.
float asFloat(const std::string& text) { return std::strtof(text.c_str(), nullptr); }

}  // namespace

MatchRunner::MatchRunner(World& world, SettingsHost& host, std::filesystem::path module,
                         std::function<void(const std::string&)> say)
    : world_(world), host_(host), module_(std::move(module)), say_(std::move(say)) {}

MatchRunner::~MatchRunner() { unload(); }

void MatchRunner::load() {
  // Stamped before the load, so that a write to the file in the meantime is not recorded as what
  // was loaded. The stamp stays even when the load throws.
  loadedStamp_ = stampOf(module_);
  plugin_ = LoadedPlugin::load(module_, world_);
  host_.attach(plugin_->settings());
}

void MatchRunner::unload() {
  if (!plugin_) return;
  // The page came from the plugin, so the host lets go of it while the plugin is still there.
  host_.attach(nullptr);
  plugin_->unload();
  plugin_.reset();
}

// Turns only a LoadError into a message and false; other exceptions pass through.
bool MatchRunner::tryLoad() {
  try {
    load();
  } catch (const LoadError& e) {
    say_(e.what());
    return false;
  }
  return true;
}

// The old plugin goes first, so a failed load leaves none loaded.
bool MatchRunner::reload() {
  unload();
  return tryLoad();
}

// Any code but done or a failed expectation ends the run and wins over earlier failures: a failed
// expectation followed by bad input returns kExitBadInput. On a stop request, failures seen so far
// still count.
int MatchRunner::run(const Script& script) {
  // A failed expectation is reported and the run goes on, so that one run
  // shows every one that fails.
  bool expectFailed = false;
  for (const auto& cmd : script.commands) {
    if (stopRequested()) break;  // the caller ends the run as at exit
    const int code = step(script, cmd);
    if (code == kExitExpectFailed)
      expectFailed = true;
    else if (code != kExitDone)
      return code;
  }
  return expectFailed ? kExitExpectFailed : kExitDone;
}

// Stops at the first ui command that does not fit. With no page attached these commands are passed
// over here, and needPage() refuses them when they run.
bool MatchRunner::checkAgainstPage(const Script& script) {
  std::optional<std::vector<SettingsHost::Widget>> widgets;
  for (const auto& cmd : script.commands) {
    const bool ui = cmd.op == Op::UiClick || cmd.op == Op::UiDrag || cmd.op == Op::UiType || cmd.op == Op::UiHover;
    if (!ui || !host_.attached()) continue;
    // Read once, at the first ui command, and reused for the rest of the script.
    if (!widgets) widgets = host_.widgets();
    const auto it = std::find_if(widgets->begin(), widgets->end(), [&](const auto& w) { return w.label == cmd.name; });
    const std::string where = located(script.file, cmd.line);
    if (it == widgets->end()) {
      std::string known;
      for (const auto& w : *widgets) known += (known.empty() ? "'" : ", '") + w.label + "'";
      say_(where + "the settings page has no widget '" + cmd.name +
           "'; its widgets: " + (known.empty() ? "none" : known));
      return false;
    }
    if ((cmd.op == Op::UiDrag || cmd.op == Op::UiType) && !it->slider) {
      say_(where + (cmd.op == Op::UiDrag ? "ui drag" : "ui type") + " needs a slider; '" + cmd.name +
           "' is none (ui click works it)");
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

// A case that breaks out of the switch is done. Which helper reports a problem decides what run()
// does next: bad() ends the run, expectFailed() lets it go on.
int MatchRunner::step(const Script& script, const Command& cmd) {
  const std::string where = located(script.file, cmd.line);
  auto bad = [&](const std::string& what) {
    say_(where + what);
    return kExitBadInput;
  };
  auto expectFailed = [&](const std::string& what) {
    say_(where + what);
    return kExitExpectFailed;
  };
  auto noWidget = [&] { return bad("the settings page has no widget '" + cmd.name + "'"); };

  switch (cmd.op) {
    case Op::Car:
      world_.addCar(cmd.name, cmd.withBoost);
      break;
    case Op::NullCar:
      world_.addNullCar();
      break;
    case Op::NullSlot:
      world_.addNullSlot();
      break;
    case Op::Remove:
      // Removing a car that is not there does nothing and counts as done.
      if (auto car = world_.findCar(cmd.name)) world_.removeCar(*car);
      break;
    case Op::Kickoff:
      world_.kickoff();
      break;
    case Op::Wait:
      world_.advance(cmd.number);
      break;
    case Op::NoGame:
      world_.setGame(false);
      break;
    case Op::Game:
      world_.setGame(true);
      break;
    case Op::Set:
      if (!world_.setCvarFromConsole(cmd.name, cmd.value)) return bad("no console variable '" + cmd.name + "'");
      break;
    case Op::UiClick:
      if (!needPage(script, cmd)) return kExitBadInput;
      if (!host_.click(cmd.name)) return noWidget();
      break;
    case Op::UiDrag: {
      if (!needPage(script, cmd)) return kExitBadInput;
      const float to[] = {static_cast<float>(cmd.number)};
      if (!host_.drag(cmd.name, to)) return noWidget();
      break;
    }
    case Op::UiType:
      if (!needPage(script, cmd)) return kExitBadInput;
      if (!host_.type(cmd.name, cmd.value)) return noWidget();
      break;
    case Op::UiHover: {
      if (!needPage(script, cmd)) return kExitBadInput;
      auto tip = host_.hover(cmd.name);
      if (!tip) return noWidget();
      say_("tooltip: " + *tip);
      break;
    }
    case Op::Draw:
      if (!needPage(script, cmd)) return kExitBadInput;
      host_.idleFrame();
      break;
    case Op::Show:
      for (const auto& car : world_.cars()) {
        if (!car.address)
          say_("car (null element)");
        else if (!car.hasBoost)
          say_("car " + car.owner + " no boost component");
        else
          say_("car " + car.owner + " boost " + fixed6(car.boost));
      }
      for (const auto& cv : world_.cvars()) say_("cvar " + cv.name + " " + cv.value);
      break;
    case Op::ExpectBoost: {
      const float want = static_cast<float>(cmd.number);
      auto car = world_.findCar(cmd.name);
      // A missing car and a car without the component both end up empty here and give the same
      // message.
      auto boost = car ? world_.boostOf(*car) : std::nullopt;
      if (!boost) return expectFailed("expected boost of " + cmd.name + " " + cmd.value + ", got no boost component");
      // Compared bit by bit, with the script's number first narrowed to float as well: 0 and -0
      // differ, and neighbouring floats never pass as equal.
      if (std::bit_cast<std::uint32_t>(*boost) != std::bit_cast<std::uint32_t>(want))
        return expectFailed("expected boost of " + cmd.name + " " + cmd.value + " (" + nineDigits(want) + "), got " +
                            bothForms(*boost));
      break;
    }
    case Op::ExpectCvar: {
      auto value = world_.cvarValue(cmd.name);
      if (!value) return expectFailed("expected cvar " + cmd.name + " " + cmd.value + ", got no such variable");
      const float want = static_cast<float>(cmd.number);
      // Compared as numbers, not as text, so "0.50" meets an expected 0.5. Unlike the boost check,
      // 0 and -0 are equal here.
      if (asFloat(*value) != want)
        return expectFailed("expected cvar " + cmd.name + " " + cmd.value + " (" + nineDigits(want) + "), got " +
                            *value + " (" + nineDigits(asFloat(*value)) + ")");
      break;
    }
    case Op::ExpectLog: {
      const auto& console = world_.console();
      // The search starts after the last line matched, so expected lines must come in order,
      // though others may lie between. With lines A, B, A, expecting B moves the mark to 2; A then
      // matches the third line, and one more A fails. A failure leaves the mark where it was.
      for (std::size_t i = logMark_; i < console.size(); ++i)
        if (console[i].text == cmd.name) {
          logMark_ = i + 1;
          return kExitDone;
        }
      return expectFailed("expected log \"" + cmd.name + "\", got " +
                          (console.size() > logMark_ ? "\"" + console.back().text + "\" last" : "no new line"));
    }
    case Op::Unload:
      if (!plugin_) return bad("no plugin is loaded");
      unload();
      break;
    case Op::Load:
      if (plugin_) return bad("the plugin is loaded already");
      // Not tryLoad(), since the message needs the script position and a failure here ends the run
      // with its own code.
      try {
        load();
      } catch (const LoadError& e) {
        say_(where + e.what());
        return kExitLoadFailed;
      }
      break;
  }
  return kExitDone;
}

}  // namespace sandbox
