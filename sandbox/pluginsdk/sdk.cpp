// The SDK operations a plugin calls, over the simulated match. Each records
// the call in the world's journal with its arguments, then leaves the work to
// the world's state (world_impl.h).
#include <algorithm>
#include <charconv>
#include <string>
#include <system_error>
#include <vector>

#include "pluginsdk/world.h"
#include "pluginsdk/world_impl.h"

using sandbox::Arg;
using sandbox::World;

namespace {

// Fetched anew for each use: World::reset() swaps in a whole new state, so a reference kept across
// it would dangle.
auto& world() { return sandbox::WorldInternals::of(World::get()); }

// Each argument becomes one Arg of its own type, so an int index stays an int. An lvalue is
// copied, which lets callers record a string first and move it away afterwards.
template <class... A>
std::vector<Arg> argList(A&&... args) {
  std::vector<Arg> list;
  list.reserve(sizeof...(A));
  (list.emplace_back(std::forward<A>(args)), ...);
  return list;
}

// The list of arguments, with its string copies, is built only when journaling() says so.
template <class... A>
void record(const char* via, const char* op, std::uint64_t address, A&&... args) {
  auto& w = world();
  if (w.journaling()) w.record(via, op, address, argList(std::forward<A>(args)...));
}

// For calls made through a manager: they go under the label found by the handle, with address 0.
// The handle's entry must therefore still exist when this runs.
template <class... A>
void recordVia(std::uintptr_t handle, const char* op, A&&... args) {
  auto& w = world();
  if (w.journaling()) w.record(w.label(handle), op, 0, argList(std::forward<A>(args)...));
}

void noticeHook(const std::string& name) {
  if (name != sandbox::kKickoffFunction && name != sandbox::kAddCarFunction)
    world().notice("the module hooks \"" + name + "\", which no game function has: it never fires");
}

// Levenshtein distance, kept in one row: after round i, row[j] is the number of single-character
// edits that turn the first i characters of a into the first j of b. For "ab" and "b" the row
// starts as 0 1, becomes 1 1, then 2 1, and the answer is 1.
std::size_t editDistance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // The previous round's value, saved before it is overwritten: the next column needs it as
      // its diagonal.
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The registered name a misspelt one most likely meant, if any is close.
std::string nearestCvar(const std::string& name) {
  std::string best;
  // One more than the largest distance accepted, since the test below is strict. A name of 5
  // characters allows 2 edits, one of 12 allows 4.
  std::size_t bestDistance = std::max<std::size_t>(2, name.size() / 3) + 1;
  for (const auto& [registered, address] : world().cvarByName) {
    const std::size_t d = editDistance(name, registered);
    if (d < bestDistance) best = registered, bestDistance = d;
  }
  return best;
}

// Shortest text that reads back as the same float.
std::string floatText(float value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return ec == std::errc() ? std::string(buf, end) : std::string("0");
}

}  // namespace

// [SECTION] Value handles: lifetime
// Copies and destructors are counted, not journaled: the host makes and drops
// handles of its own around every hook call.

// NOLINTBEGIN(bugprone-macro-parentheses): Class names a class, which parentheses would not.
#define SANDBOX_VALUE_HANDLE(Class, Base)                \
  Class::Class(std::uintptr_t mem) : Base(mem) {}        \
  Class::Class(const Class& other) : Base(other) {}      \
  Class& Class::operator=(const Class& other) = default; \
  Class::~Class() = default;
// NOLINTEND(bugprone-macro-parentheses)

ActorWrapper::ActorWrapper(std::uintptr_t mem) : memory_address(mem) { ++world().lasting.liveHandles; }
ActorWrapper::ActorWrapper(const ActorWrapper& other) : memory_address(other.memory_address) {
  ++world().lasting.liveHandles;
}
// Assignment changes where a handle points, not how many handles exist, so the count stays.
ActorWrapper& ActorWrapper::operator=(const ActorWrapper& other) = default;
ActorWrapper::~ActorWrapper() { --world().lasting.liveHandles; }

// These classes add no counting of their own: the ActorWrapper at the root of each counts once, so
// a CarWrapper is one live handle, not three.
SANDBOX_VALUE_HANDLE(BoostWrapper, ActorWrapper)
SANDBOX_VALUE_HANDLE(VehicleWrapper, ActorWrapper)
SANDBOX_VALUE_HANDLE(CarWrapper, VehicleWrapper)
SANDBOX_VALUE_HANDLE(GameEventWrapper, ActorWrapper)
SANDBOX_VALUE_HANDLE(ServerWrapper, GameEventWrapper)

ArrayWrapper<CarWrapper>::ArrayWrapper(std::uintptr_t owner) : owner_address(owner) { ++world().lasting.liveHandles; }
ArrayWrapper<CarWrapper>::ArrayWrapper(const ArrayWrapper& other) : owner_address(other.owner_address) {
  ++world().lasting.liveHandles;
}
ArrayWrapper<CarWrapper>& ArrayWrapper<CarWrapper>::operator=(const ArrayWrapper& other) = default;
ArrayWrapper<CarWrapper>::~ArrayWrapper() { --world().lasting.liveHandles; }

CVarWrapper::CVarWrapper(std::uintptr_t cvar) : memory_address(cvar) { ++world().lasting.liveHandles; }
CVarWrapper::CVarWrapper(const CVarWrapper& other) : memory_address(other.memory_address) {
  ++world().lasting.liveHandles;
}
CVarWrapper& CVarWrapper::operator=(const CVarWrapper& other) = default;
CVarWrapper::~CVarWrapper() { --world().lasting.liveHandles; }

// [SECTION] Actors

bool ActorWrapper::IsNull() const {
  record("ActorWrapper", "IsNull", memory_address);
  return !world().actorLive(memory_address);
}

ActorWrapper::operator bool() const {
  record("ActorWrapper", "operator bool", memory_address);
  return world().actorLive(memory_address);
}

void BoostWrapper::SetBoostAmount(float amount) {
  record("BoostWrapper", "SetBoostAmount", memory_address, amount);
  if (auto* car = world().liveBoost(memory_address)) car->boost = amount;
}

BoostWrapper VehicleWrapper::GetBoostComponent() {
  record("VehicleWrapper", "GetBoostComponent", memory_address);
  auto* car = world().liveCar(memory_address);
  // Address 0 makes a null handle, for a car that is gone and for one without boost.
  return BoostWrapper(car && car->hasBoost ? car->boostAddress : 0);
}

std::string CarWrapper::GetOwnerName() {
  record("CarWrapper", "GetOwnerName", memory_address);
  auto* car = world().liveCar(memory_address);
  return car ? car->owner : std::string();
}

int ArrayWrapper<CarWrapper>::Count() {
  record("ArrayWrapper<CarWrapper>", "Count", owner_address);
  // Null slots in the list are counted, so a plugin has to test each car it gets.
  return owner_address == world().eventAddress ? static_cast<int>(world().list.size()) : 0;
}

CarWrapper ArrayWrapper<CarWrapper>::Get(int index) {
  record("ArrayWrapper<CarWrapper>", "Get", owner_address, index);
  const auto& list = world().list;
  // With three slots, indexes 0 to 2 pass, while -1 and 3 give a null handle. An index in range
  // can give one too, if its slot holds 0.
  bool inRange = owner_address == world().eventAddress && index >= 0 && static_cast<std::size_t>(index) < list.size();
  return CarWrapper(inRange ? list[static_cast<std::size_t>(index)] : 0);
}

ArrayWrapper<CarWrapper> GameEventWrapper::GetCars() {
  record("GameEventWrapper", "GetCars", memory_address);
  // Only the event's address goes along, no copy of the list: Count() and Get() read the list as
  // it is when they are called, so a car removed in between shifts the later indexes.
  return ArrayWrapper<CarWrapper>(world().actorLive(memory_address) ? memory_address : 0);
}

// [SECTION] Console variables

CVarManagerWrapper::CVarManagerWrapper(std::uintptr_t manager) : handle(manager) {}

CVarManagerWrapper::~CVarManagerWrapper() {
  // Recorded before the erase, which takes away the label the record is filed under.
  recordVia(handle, "destroyed");
  world().lasting.managers.erase(handle);
}

CVarWrapper CVarManagerWrapper::registerCvar(std::string cvar, std::string defaultValue, std::string desc,
                                             bool searchAble, bool hasMin, float min, bool hasMax, float max,
                                             bool saveToCfg) {
  recordVia(handle, "registerCvar", cvar, defaultValue, desc, searchAble, hasMin, min, hasMax, max, saveToCfg);
  // The values follow the field order of CvarView; the last is the current value, which starts as
  // the default. If the name is taken, the handle is on the existing variable and these settings
  // are ignored.
  return CVarWrapper(world().registerCvar(
      World::CvarView{cvar, defaultValue, desc, searchAble, hasMin, min, hasMax, max, saveToCfg, defaultValue}));
}

CVarWrapper CVarManagerWrapper::getCvar(std::string cvar) {
  recordVia(handle, "getCvar", cvar);
  const auto at = world().cvarNamed(cvar);
  if (!at) {
    const std::string near = nearestCvar(cvar);
    world().notice("the module asks for console variable '" + cvar + "', which nobody registered" +
                   (near.empty() ? "" : " (the nearest registered: '" + near + "')"));
  }
  // For an unknown name the address is 0: the handle tests false, reads as 0 and ignores writes.
  return CVarWrapper(at);
}

void CVarManagerWrapper::log(std::string text) {
  // Takes a copy of text, so it has to come before the move below.
  recordVia(handle, "log", text);
  auto& w = world();
  w.logLine(w.label(handle), std::move(text));
}

bool CVarWrapper::getBoolValue() {
  record("CVarWrapper", "getBoolValue", memory_address);
  auto* cv = world().cvar(memory_address);
  return cv && cv->number != 0.0f;
}

float CVarWrapper::getFloatValue() {
  record("CVarWrapper", "getFloatValue", memory_address);
  auto* cv = world().cvar(memory_address);
  // A missing variable reads like one set to 0; operator bool tells them apart.
  return cv ? cv->number : 0.0f;
}

void CVarWrapper::setValue(int value) {
  record("CVarWrapper", "setValue(int)", memory_address, value);
  if (auto* cv = world().cvar(memory_address)) cv->set(std::to_string(value));
}

void CVarWrapper::setValue(float value) {
  record("CVarWrapper", "setValue(float)", memory_address, value);
  // floatText keeps small values whole: std::to_string would turn 0.0000001 into "0.000000".
  if (auto* cv = world().cvar(memory_address)) cv->set(floatText(value));
}

CVarWrapper::operator bool() const {
  record("CVarWrapper", "operator bool", memory_address);
  return world().cvar(memory_address) != nullptr;
}

// [SECTION] Game

GameWrapper::GameWrapper(std::uintptr_t game) : handle(game) {}

GameWrapper::~GameWrapper() {
  recordVia(handle, "destroyed");
  // Only the handle's entry goes. Hooks and timers set through this game stay until dropOwner() or
  // a reset, and each such timer still points at it.
  world().lasting.managers.erase(handle);
}

template <>
PLUGINSDK_API void GameWrapper::HookEventWithCaller<ServerWrapper>(std::string eventName,
                                                                   HookCallback<ServerWrapper> callback) {
  recordVia(handle, "HookEventWithCaller<ServerWrapper>", eventName);
  noticeHook(eventName);
  // eventName is moved only here, after the record and the notice have read it. A name that drew a
  // notice is hooked too.
  world().addHook(handle, std::move(eventName), sandbox::HookWhen::Before, std::move(callback));
}

template <>
PLUGINSDK_API void GameWrapper::HookEventWithCallerPost<ServerWrapper>(std::string eventName,
                                                                       HookCallback<ServerWrapper> callback) {
  recordVia(handle, "HookEventWithCallerPost<ServerWrapper>", eventName);
  noticeHook(eventName);
  world().addHook(handle, std::move(eventName), sandbox::HookWhen::After, std::move(callback));
}

void GameWrapper::SetTimeout(TimeoutCallback theLambda, float time) {
  recordVia(handle, "SetTimeout", time);
  // The timer keeps this object as a plain pointer and hands it to the callback when it fires.
  world().addTimer(handle, this, time, std::move(theLambda));
}

ServerWrapper GameWrapper::GetCurrentGameState() {
  recordVia(handle, "GetCurrentGameState");
  auto& w = world();
  return ServerWrapper(w.gamePresent ? w.eventAddress : 0);
}
