// Inner state of the simulated match, shared by world.cpp and the SDK
// operations in sdk.cpp. Private to the pluginsdk library.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "world.h"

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
    double due;
    std::uint64_t seq;
    OwnerId owner;
    GameWrapper* via;
    GameWrapper::TimeoutCallback callback;
  };

  // Object addresses look like a real host's: above 4 GiB and below 2^47,
  // the high half changing with every object, and no two of the first 2^24
  // objects sharing their low 32 bits, so a handle cut to 32 bits designates
  // nothing. A whole address never repeats within a process (0x7fff is odd,
  // so the pair of halves runs through 0x7fff * 2^24 objects before it
  // comes round), and a stale handle can never designate a newer object.
  std::uint64_t objects = 0;
  std::uint64_t allocate() {
    ++objects;
    const std::uint64_t high = 1 + objects % 0x7fff;
    const std::uint64_t low = (0x10000 + objects * 0x100) & 0xffffffffu;
    return high << 32 | low;
  }

  std::map<std::uint64_t, Car> cars;  // every car ever added; left ones flagged
  std::map<std::uint64_t, std::uint64_t> boostToCar;
  std::vector<std::uint64_t> list;  // the event's car list; 0 for a null element

  std::map<std::uint64_t, Cvar> cvars;  // by handle address
  std::map<std::string, std::uint64_t, std::less<>> cvarByName;

  std::map<std::uintptr_t, Manager> managers;  // cvar managers and games, by handle
  std::uintptr_t nextManager = 0;

  std::vector<Hook> hooks;
  std::deque<Timer> timers;  // in firing order: by due time, then by the order set
  std::uint64_t timerSeq = 0;

  const Car* liveCar(std::uint64_t address) const {
    auto it = cars.find(address);
    return it != cars.end() && it->second.inMatch ? &it->second : nullptr;
  }
  Car* liveCar(std::uint64_t address) {
    auto it = cars.find(address);
    return it != cars.end() && it->second.inMatch ? &it->second : nullptr;
  }
  Car* liveBoost(std::uint64_t address) {
    auto it = boostToCar.find(address);
    return it == boostToCar.end() ? nullptr : liveCar(it->second);
  }
  Cvar* cvar(std::uint64_t address) {
    auto it = cvars.find(address);
    return it == cvars.end() ? nullptr : &it->second;
  }
  const std::string& label(std::uintptr_t handle) const {
    static const std::string unknown = "?";
    auto it = managers.find(handle);
    return it == managers.end() ? unknown : it->second.label;
  }
};

}  // namespace sandbox
