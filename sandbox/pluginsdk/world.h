// The simulated match behind the stand-in SDK: the host's side, which a
// plugin never sees.
//
// One World per process (World::get(), never destroyed), reset between runs.
// It owns the game event and its cars, the console variables and log, the
// hooks and the timer queue on a simulated clock, and a journal of every SDK
// call a plugin makes. Everything here runs on the one thread that drives the
// match.
//
// Lifetimes: a manager it hands out lives as long as a share of it, and finds
// its world whenever it goes. A timer keeps a plain pointer to the game it
// was set through, so an owner's hooks and timers are dropped (dropOwner)
// before its plugin lets that game go.
// The sinks are kept through every reset() until replaced: whatever a sink
// refers to must outlive every later call into the world, or be replaced
// (with an empty sink) before it goes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quarlen/sdk.h"
#include "quarlen/wrappers.h"
#include "text_sink.h"

namespace sandbox {

// [SECTION] Journal

using Arg = std::variant<bool, int, float, std::uint64_t, std::string>;

struct Call {
  std::string via;        // manager or game label, or the handle's class
  std::string op;         // operation name, e.g. "registerCvar"
  std::uint64_t address;  // the handle's address (0 for managers)
  std::vector<Arg> args;
};

struct LogLine {
  std::string via;  // label of the manager it was logged through
  std::string text;
};

// A pre- or post-hook on a game function.
enum class HookWhen { Before, After };

// Who installed a hook or set a timer: one id per loaded plugin.
using OwnerId = std::uint64_t;

class PLUGINSDK_API World {
 public:
  static World& get();

  // Back to an empty match at time 0, a game event present with no cars, and
  // no variables, kept values, log, hooks, timers or journal. Managers handed
  // out earlier stay usable; the sinks stay set. Not to be called from inside
  // a plugin's code: the call running there refers to the state it replaces.
  void reset();

  // [SECTION] Managers the host hands to a plugin
  std::shared_ptr<CVarManagerWrapper> makeCvarManager(OwnerId owner, std::string label);
  std::shared_ptr<GameWrapper> makeGame(OwnerId owner, std::string label);
  // Drops everything the owner installed: its hooks and pending timers.
  void dropOwner(OwnerId owner);
  std::size_t hookCount(OwnerId owner) const;
  std::size_t pendingTimers(OwnerId owner) const;
  std::size_t pendingTimers() const;

  // [SECTION] The match
  bool hasGame() const;
  void setGame(bool present);
  std::uint64_t eventAddress() const;

  // A car joins the list through the game's add-car function, hooks and all.
  // Returns its address.
  std::uint64_t addCar(std::string owner, bool withBoost = true);
  // The add-car function runs with a null car word: nothing joins.
  void addNullCar();
  // A null element in the car list, without any game function running.
  void addNullSlot();
  // The car leaves the list; handles on it test null from now on.
  bool removeCar(std::uint64_t address);
  // The kickoff countdown begins.
  void kickoff();
  // Runs a game function: its pre-hooks, its body, its post-hooks.
  void runFunction(const std::string& name, std::uint64_t caller, void* params, const std::function<void()>& body = {});

  struct CarView {
    std::uint64_t address;  // 0 for a null element
    std::string owner;
    bool hasBoost;
    float boost;
  };
  std::vector<CarView> cars() const;
  std::optional<std::uint64_t> findCar(std::string_view owner) const;
  std::optional<float> boostOf(std::uint64_t address) const;

  // [SECTION] Clock
  double now() const;
  // Fires every timer due by now + seconds, in due order (equal due times in
  // the order they were set), the clock standing at each timer's due time.
  void advance(double seconds);

  // [SECTION] Console variables
  struct CvarView {
    std::string name, defaultValue, description;
    bool searchable, hasMin;
    float min;
    bool hasMax;
    float max;
    bool saveToCfg;
    std::string value;
  };
  std::vector<CvarView> cvars() const;
  std::optional<std::string> cvarValue(std::string_view name) const;
  // As the host's console does it: the value as text. False if unknown.
  bool setCvarFromConsole(std::string_view name, std::string value);
  // The variable is gone from the host; handles on it test false.
  bool removeCvar(std::string_view name);
  // Values kept from an earlier run; a registration takes its value from here.
  void setStoredValues(std::map<std::string, std::string> values);

  // [SECTION] Console and journal
  const std::vector<LogLine>& console() const;
  std::vector<std::string> consoleText() const;
  const std::vector<Call>& journal() const;
  void clearJournal();
  void clearConsole();
  void setJournaling(bool on);
  // Called for every SDK call as it is made, journaling on or off.
  void setCallSink(std::function<void(const Call&)> sink);
  // Who a handle's address designates, for people reading a trace: "car Ava",
  // "boost of Ava", "game event"; nothing for an address of no known object.
  std::optional<std::string> describe(std::uint64_t address) const;
  // Called as the match runs a plugin's code, with what it runs ("the hook
  // on \"NAME\"", "a timeout set through game#1"), and with an empty text
  // once it is back.
  void setEntrySink(TextSink sink);
  // Called inside the catch block of an exception that leaves a plugin's
  // code, before the entry sink hears it is back; it may end the process.
  // When it returns, the exception goes on. Kept across reset(), as the
  // other sinks; it must outlive the match's use of it.
  void setFaultSink(std::function<void()> sink);
  // Runs `call`, a call of the host's into a plugin's code named `what`
  // ("onLoad"), as the match runs a hook: heard of by both sinks.
  void inModule(const std::string& what, const std::function<void()>& call);
  // Called for every console line as it is logged.
  void setConsoleSink(TextSink sink);
  // Called once for each thing a module asks that can never work: a hook on
  // a name no game function has, a variable nobody registered, a descriptor
  // the host cannot read as it is meant (notice()).
  void setNoticeSink(TextSink sink);
  // Hands `text` to the notice sink, unless it was said before in this
  // process.
  void notice(const std::string& text);

  // Value handles alive now, for leak checks.
  long liveHandles() const;

  World(const World&) = delete;
  World& operator=(const World&) = delete;

 private:
  World();
  ~World();

  // All of the world's state, in world_impl.h; the SDK operations reach it
  // through WorldInternals.
  struct Impl;
  friend struct WorldInternals;
  std::unique_ptr<Impl> impl_;
};

// The two game functions the simulated match runs.
inline constexpr const char* kKickoffFunction = "Function GameEvent_Soccar_TA.Countdown.BeginState";
inline constexpr const char* kAddCarFunction = "Function TAGame.GameEvent_TA.AddCar";

}  // namespace sandbox
