// Quarlen host SDK: value handles over game and host objects, and the two
// managers a plugin receives.
//
// Ownership: a value handle designates an object that the game (or the host)
// owns; the handle owns nothing but itself. Handles are returned and copied by
// value and may be kept as long as wanted: a handle whose object has gone tests
// null, and every operation on a null handle is safe and gives an empty or
// zero answer.
//
// Threading: every operation here must be called on the game thread, the
// thread on which the host runs hooks, timers and settings-window draws.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "quarlen/sdk.h"

// [SECTION] Actors

// Base of every handle on a game object.
class PLUGINSDK_API ActorWrapper {
 public:
  explicit ActorWrapper(std::uintptr_t mem);
  ActorWrapper(const ActorWrapper& other);
  ActorWrapper& operator=(const ActorWrapper& other);
  ~ActorWrapper();

  // True when the handle designates no live object of the game.
  bool IsNull() const;
  explicit operator bool() const;

  // Address of the designated object in the game's memory; 0 for none.
  std::uintptr_t memory_address;
};

// One of a car's components; the amount is a share of a full tank (0 to 1).
class PLUGINSDK_API BoostWrapper : public ActorWrapper {
 public:
  explicit BoostWrapper(std::uintptr_t mem);
  BoostWrapper(const BoostWrapper& other);
  BoostWrapper& operator=(const BoostWrapper& other);
  ~BoostWrapper();

  void SetBoostAmount(float amount);
};

class PLUGINSDK_API VehicleWrapper : public ActorWrapper {
 public:
  explicit VehicleWrapper(std::uintptr_t mem);
  VehicleWrapper(const VehicleWrapper& other);
  VehicleWrapper& operator=(const VehicleWrapper& other);
  ~VehicleWrapper();

  // Null when the vehicle has no boost component.
  BoostWrapper GetBoostComponent();
};

class PLUGINSDK_API CarWrapper : public VehicleWrapper {
 public:
  // Designates the car at that address (0, or an address holding no car,
  // gives a null handle).
  explicit CarWrapper(std::uintptr_t mem);
  CarWrapper(const CarWrapper& other);
  CarWrapper& operator=(const CarWrapper& other);
  ~CarWrapper();

  // The owning player's name; empty for a null handle.
  std::string GetOwnerName();
};

// The cars of a game event, read live: Count and Get see the list as it is
// at the moment of the call. Elements may be null.
template <class T>
class ArrayWrapper;

template <>
class PLUGINSDK_API ArrayWrapper<CarWrapper> {
 public:
  explicit ArrayWrapper(std::uintptr_t owner);
  ArrayWrapper(const ArrayWrapper& other);
  ArrayWrapper& operator=(const ArrayWrapper& other);
  ~ArrayWrapper();

  int Count();
  // A null handle for an index outside 0 to Count() - 1.
  CarWrapper Get(int index);

  std::uintptr_t owner_address;
};

class PLUGINSDK_API GameEventWrapper : public ActorWrapper {
 public:
  explicit GameEventWrapper(std::uintptr_t mem);
  GameEventWrapper(const GameEventWrapper& other);
  GameEventWrapper& operator=(const GameEventWrapper& other);
  ~GameEventWrapper();

  ArrayWrapper<CarWrapper> GetCars();
};

class PLUGINSDK_API ServerWrapper : public GameEventWrapper {
 public:
  explicit ServerWrapper(std::uintptr_t mem);
  ServerWrapper(const ServerWrapper& other);
  ServerWrapper& operator=(const ServerWrapper& other);
  ~ServerWrapper();
};

// [SECTION] Console variables

// Handle on one console variable; tests false when no such variable exists.
class PLUGINSDK_API CVarWrapper {
 public:
  explicit CVarWrapper(std::uintptr_t cvar);
  CVarWrapper(const CVarWrapper& other);
  CVarWrapper& operator=(const CVarWrapper& other);
  ~CVarWrapper();

  bool getBoolValue();
  float getFloatValue();
  void setValue(int value);
  void setValue(float value);
  explicit operator bool() const;

  std::uintptr_t memory_address;
};

// The host's console-variable manager and console log. The host creates one
// per plugin and hands it over as a shared handle (QuarlenPlugin::cvarMgr);
// the object lives as long as any share of it.
class PLUGINSDK_API CVarManagerWrapper {
 public:
  explicit CVarManagerWrapper(std::uintptr_t manager);
  CVarManagerWrapper(const CVarManagerWrapper&) = delete;
  CVarManagerWrapper& operator=(const CVarManagerWrapper&) = delete;
  ~CVarManagerWrapper();

  // Creates the variable, or finds it when it exists already. A value kept
  // from an earlier run replaces the default.
  CVarWrapper registerCvar(std::string cvar, std::string defaultValue, std::string desc = "", bool searchAble = true,
                           bool hasMin = false, float min = 0.0f, bool hasMax = false, float max = 0.0f,
                           bool saveToCfg = true);
  // Tests false when the variable does not exist.
  CVarWrapper getCvar(std::string cvar);
  // Writes one line to the host's console, verbatim.
  void log(std::string text);

  std::uintptr_t handle;
};

// [SECTION] Game

// The plugin's access to the running game: hooks on game functions, timers
// and the current game state. Created by the host per plugin and handed over
// as a shared handle (QuarlenPlugin::game).
class PLUGINSDK_API GameWrapper {
 public:
  // The caller of the hooked function, its parameter block (valid only during
  // the call) and the function's name.
  template <class T>
  using HookCallback = std::function<void(T caller, void* params, std::string eventName)>;
  // The GameWrapper through which the timer was set.
  using TimeoutCallback = std::function<void(GameWrapper*)>;

  explicit GameWrapper(std::uintptr_t handle);
  GameWrapper(const GameWrapper&) = delete;
  GameWrapper& operator=(const GameWrapper&) = delete;
  ~GameWrapper();

  // The host owns the callback from here on and calls it on each run of the
  // function, before it runs (HookEventWithCaller) or after (...Post). The
  // host drops a plugin's hooks when it unloads the plugin.
  template <class T>
  void HookEventWithCaller(std::string eventName, HookCallback<T> callback);
  template <class T>
  void HookEventWithCallerPost(std::string eventName, HookCallback<T> callback);

  // One call of the callback, `time` seconds of game time from now. The host
  // owns the callback and destroys it after the call, or when it unloads the
  // plugin before the timer is due.
  void SetTimeout(TimeoutCallback theLambda, float time);

  // Null when no game event is running.
  ServerWrapper GetCurrentGameState();

  std::uintptr_t handle;
};

// Defined in the SDK library for the caller types the host supports.
template <>
PLUGINSDK_API void GameWrapper::HookEventWithCaller<ServerWrapper>(std::string eventName,
                                                                   HookCallback<ServerWrapper> callback);
template <>
PLUGINSDK_API void GameWrapper::HookEventWithCallerPost<ServerWrapper>(std::string eventName,
                                                                       HookCallback<ServerWrapper> callback);
