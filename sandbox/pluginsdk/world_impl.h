// The simulated match's whole state, and the operations on it that the SDK
// (sdk.cpp) and the host's side (world.cpp) share. Private to its room,
// the pluginsdk library.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text_sink.h"
#include "pluginsdk/world.h"

namespace sandbox {

struct World::Impl {
  struct Car {
    std::string owner;
    bool hasBoost = false;
    std::uint64_t boostAddress = 0;
    float boost = 0.0f;
    bool inMatch = true;
  };
  struct Cvar {
    CvarView view;
    float number = 0.0f;  // the text read as a number, kept in step with it

    void set(std::string text) {
      view.value = std::move(text);
      number = std::strtof(view.value.c_str(), nullptr);
    }
  };
  struct Manager {
    OwnerId owner = 0;
    std::string label;
  };
  struct Hook {
    OwnerId owner;
    std::string name;
    HookWhen when;
    GameWrapper::HookCallback<ServerWrapper> callback;
  };
  struct Timer {
    OwnerId owner;
    GameWrapper* via;  // the plugin's game, which outlives the timer (dropOwner, reset)
    GameWrapper::TimeoutCallback callback;
    std::string setThrough;  // the game's label
  };

  // [SECTION] What outlives reset(): the managers handed out (a loaded
  // plugin keeps its own), the address and handle counters (never reused
  // within a process), the live-handle count and the sinks.
  struct Lasting {
    std::map<std::uintptr_t, Manager> managers;  // cvar managers and games, by handle
    std::uintptr_t nextManager = 0;
    std::uint64_t objects = 0;
    long liveHandles = 0;
    TextSink consoleSink;
    std::function<void(const Call&)> callSink;
    TextSink entrySink;
    std::function<void()> faultSink;
    TextSink noticeSink;
    std::set<std::string> noticed;  // each said once a process
  };
  Lasting lasting;

  // [SECTION] The match
  bool gamePresent = true;
  std::uint64_t eventAddress = 0;
  double now = 0.0;
  std::map<std::uint64_t, Car> cars;  // every car ever added; left ones flagged
  std::map<std::uint64_t, std::uint64_t> boostToCar;
  std::vector<std::uint64_t> list;      // the event's car list; 0 for a null element
  std::map<std::uint64_t, Cvar> cvars;  // by handle address
  std::map<std::string, std::uint64_t, std::less<>> cvarByName;
  std::map<std::string, std::string> stored;  // values kept from an earlier run
  std::vector<Hook> hooks;
  // A pending timeout: its due time and place in the order set beside it,
  // the rest apart, so that the queue's entries stay small.
  struct Pending {
    double due;
    std::uint64_t seq;
    std::unique_ptr<Timer> timer;
  };
  // The order of a binary heap whose front fires first: by due time, then by
  // the order set. A heap, not a sorted sequence: a module may keep a hundred
  // thousand pending, each set at any time.
  struct FiresAfter {
    bool operator()(const Pending& a, const Pending& b) const { return a.due != b.due ? a.due > b.due : a.seq > b.seq; }
  };
  std::vector<Pending> timers;  // std::push_heap's, by FiresAfter
  std::uint64_t timerSeq = 0;

  // [SECTION] What the host saw
  std::vector<LogLine> console;
  std::vector<Call> journal;
  bool journalOn = true;

  // Object addresses look like a real host's: above 4 GiB and below 2^47,
  // the high half changing with every object, and no two of the first 2^24
  // objects sharing their low 32 bits, so a handle cut to 32 bits designates
  // nothing. A whole address never repeats within a process (0x7fff is odd,
  // so the pair of halves runs through 0x7fff * 2^24 objects before it
  // comes round), and a stale handle can never designate a newer object.
  std::uint64_t allocate() {
    const std::uint64_t n = ++lasting.objects;
    const std::uint64_t high = 1 + n % 0x7fff;
    const std::uint64_t low = (0x10000 + n * 0x100) & 0xffffffffu;
    return high << 32 | low;
  }

  // [SECTION] Lookups
  const Car* liveCar(std::uint64_t address) const {
    auto it = cars.find(address);
    return it != cars.end() && it->second.inMatch ? &it->second : nullptr;
  }
  Car* liveCar(std::uint64_t address) { return const_cast<Car*>(std::as_const(*this).liveCar(address)); }
  Car* liveBoost(std::uint64_t address) {
    auto it = boostToCar.find(address);
    return it == boostToCar.end() ? nullptr : liveCar(it->second);
  }
  bool actorLive(std::uint64_t address) {
    if (address == 0) return false;
    return address == eventAddress || liveCar(address) || liveBoost(address);
  }
  Cvar* cvar(std::uint64_t address) {
    auto it = cvars.find(address);
    return it == cvars.end() ? nullptr : &it->second;
  }
  // Says once what a module asked that will never work as it hoped.
  void notice(const std::string& text) {
    if (lasting.noticeSink && lasting.noticed.insert(text).second) lasting.noticeSink(text);
  }
  std::uint64_t cvarNamed(std::string_view name) const {
    auto it = cvarByName.find(name);
    return it == cvarByName.end() ? 0 : it->second;
  }
  const std::string& label(std::uintptr_t handle) const {
    static const std::string unknown = "?";
    auto it = lasting.managers.find(handle);
    return it == lasting.managers.end() ? unknown : it->second.label;
  }
  OwnerId ownerOf(std::uintptr_t handle) const {
    auto it = lasting.managers.find(handle);
    return it == lasting.managers.end() ? 0 : it->second.owner;
  }

  // [SECTION] Operations
  bool journaling() const { return journalOn || lasting.callSink; }
  void record(std::string via, std::string op, std::uint64_t address, std::vector<Arg> args);
  void logLine(std::string via, std::string text);
  // A plugin's code runs inside: the entry sink hears of it going in and
  // coming back, even when the code throws; the fault sink of a throw first.
  // The sinks kept here outlive the call (nothing resets the world from
  // inside it).
  template <class F>
  void entered(const std::string& what, F&& run) {
    runEntered(lasting.entrySink, lasting.faultSink, what, std::forward<F>(run));
  }
  std::uintptr_t addManager(OwnerId owner, std::string label);
  std::uint64_t registerCvar(World::CvarView view);
  void addHook(std::uintptr_t handle, std::string name, HookWhen when,
               GameWrapper::HookCallback<ServerWrapper> callback);
  void addTimer(std::uintptr_t handle, GameWrapper* via, float delay, GameWrapper::TimeoutCallback callback);
};

// How the SDK operations reach the world's state; not part of the world's
// public face.
struct WorldInternals {
  static World::Impl& of(World& world) { return *world.impl_; }
};

}  // namespace sandbox
