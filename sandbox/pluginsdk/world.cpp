/*
 * Keeps the state of a simulated match and lets the host drive it. Adding a car or starting a
 * kickoff goes through runFunction(), which calls the matching pre-hooks, the body if there is
 * one, then the post-hooks; advance() moves the clock and fires the timers that fall due. Both run
 * plugin callbacks through Impl::entered(). The state hangs on one pointer, which reset() swaps
 * for a fresh one, moving over only the lasting part, such as sinks and managers. Callbacks can
 * call back into the world, so a hook is copied and a timer taken out of the queue before it runs.
 */
#include "pluginsdk/world.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <utility>
#include <vector>

#include "pluginsdk/world_impl.h"

namespace sandbox {

World& World::get() {
  // Never destroyed: managers released by a module's teardown at process exit
  // still find their world.
  static World* world = new World();
  return *world;
}

World::World() : impl_(std::make_unique<Impl>()) { reset(); }
World::~World() = default;

void World::reset() {
  // A whole new state, with what lasts moved over first: destroying the old
  // hooks and timers may run SDK code (a car handle's destructor) that must
  // find a consistent world.
  auto fresh = std::make_unique<Impl>();
  // Carries the manager entries and their counter too, so handles given out earlier keep their
  // label and owner, and no number is used twice.
  fresh->lasting = std::move(impl_->lasting);
  fresh->eventAddress = fresh->allocate();
  auto old = std::exchange(impl_, std::move(fresh));
  old.reset();
}

void World::Impl::record(std::string via, std::string op, std::uint64_t address, std::vector<Arg> args) {
  Call call{std::move(via), std::move(op), address, std::move(args)};
  // The sink hears the call whether or not the journal is on, and before the move below empties
  // it.
  if (lasting.callSink) lasting.callSink(call);
  if (journalOn) journal.push_back(std::move(call));
}

void World::Impl::logLine(std::string via, std::string text) {
  if (lasting.consoleSink) lasting.consoleSink(text);
  console.push_back(LogLine{std::move(via), std::move(text)});
}

std::uintptr_t World::Impl::addManager(OwnerId owner, std::string label) {
  const auto handle = ++lasting.nextManager;
  lasting.managers[handle] = Manager{owner, std::move(label)};
  return handle;
}

// A second registration of a name hands out the variable that exists; a
// value kept from an earlier run replaces the default of one saved to the
// configuration.
std::uint64_t World::Impl::registerCvar(World::CvarView view) {
  if (auto at = cvarNamed(view.name)) return at;
  std::string value = view.defaultValue;
  // With default "1" and kept value "0", a variable saved to the configuration starts at "0", any
  // other at "1".
  if (auto kept = stored.find(view.name); view.saveToCfg && kept != stored.end()) value = kept->second;
  const std::uint64_t address = allocate();
  // Copied out before view is moved. Both maps must get the entry, since cvars() looks up in one
  // what it finds in the other.
  std::string name = view.name;
  cvars.emplace(address, Cvar{std::move(view)}).first->second.set(std::move(value));
  cvarByName.emplace(std::move(name), address);
  return address;
}

void World::Impl::addHook(std::uintptr_t handle, std::string name, HookWhen when,
                          GameWrapper::HookCallback<ServerWrapper> callback) {
  // The owner is looked up now, and hooks stay in the order they were added, which is the order
  // runFunction() calls them in.
  hooks.push_back(Hook{ownerOf(handle), std::move(name), when, std::move(callback)});
}

void World::Impl::addTimer(std::uintptr_t handle, GameWrapper* via, float delay,
                           GameWrapper::TimeoutCallback callback) {
  double due = now + static_cast<double>(delay);
  // A delay that is no number would break the heap's order: it is due at
  // once, as one long past.
  if (std::isnan(due)) due = -std::numeric_limits<double>::infinity();
  // timerSeq grows with each timer and settles equal due times in the order they were set. The
  // Timer sits behind a pointer, so heap moves leave the callback where it is.
  timers.push_back(
      {due, ++timerSeq, std::make_unique<Timer>(Timer{ownerOf(handle), via, std::move(callback), label(handle)})});
  std::push_heap(timers.begin(), timers.end(), FiresAfter());
}

std::optional<std::string> World::describe(std::uint64_t address) const {
  const auto& m = *impl_;
  if (address == 0) return std::nullopt;
  if (address == m.eventAddress) return "game event";
  // Removed cars stay in this map, so they can still be named, and the at() below finds the car of
  // each boost.
  if (auto car = m.cars.find(address); car != m.cars.end()) return "car " + car->second.owner;
  if (auto boost = m.boostToCar.find(address); boost != m.boostToCar.end())
    return "boost of " + m.cars.at(boost->second).owner;
  for (const auto& [name, at] : m.cvarByName)
    if (at == address) return "cvar " + name;
  return std::nullopt;
}

// [SECTION] Managers

std::shared_ptr<CVarManagerWrapper> World::makeCvarManager(OwnerId owner, std::string label) {
  return std::make_shared<CVarManagerWrapper>(impl_->addManager(owner, std::move(label)));
}

std::shared_ptr<GameWrapper> World::makeGame(OwnerId owner, std::string label) {
  return std::make_shared<GameWrapper>(impl_->addManager(owner, std::move(label)));
}

void World::dropOwner(OwnerId owner) {
  auto& m = *impl_;
  // Move the callables out first: destroying one may run SDK code (a car
  // handle's destructor) that must find the queues consistent.
  std::vector<Impl::Hook> hooks;
  // Stable, because the hooks that stay must keep their calling order.
  auto mine =
      std::stable_partition(m.hooks.begin(), m.hooks.end(), [owner](const auto& h) { return h.owner != owner; });
  std::move(mine, m.hooks.end(), std::back_inserter(hooks));
  m.hooks.erase(mine, m.hooks.end());
  std::vector<Impl::Pending> timers;
  auto gone =
      std::partition(m.timers.begin(), m.timers.end(), [owner](const auto& t) { return t.timer->owner != owner; });
  std::move(gone, m.timers.end(), std::back_inserter(timers));
  m.timers.erase(gone, m.timers.end());
  // Taking entries out breaks the heap order that addTimer() and advance() rely on. The callables
  // moved out above are destroyed after this, when the function returns.
  std::make_heap(m.timers.begin(), m.timers.end(), Impl::FiresAfter());
}

std::size_t World::hookCount(OwnerId owner) const {
  return static_cast<std::size_t>(
      std::count_if(impl_->hooks.begin(), impl_->hooks.end(), [owner](const auto& h) { return h.owner == owner; }));
}

std::size_t World::pendingTimers(OwnerId owner) const {
  return static_cast<std::size_t>(std::count_if(impl_->timers.begin(), impl_->timers.end(),
                                                [owner](const auto& t) { return t.timer->owner == owner; }));
}

std::size_t World::pendingTimers() const { return impl_->timers.size(); }

// [SECTION] The match

bool World::hasGame() const { return impl_->gamePresent; }
// Only sets the flag: addCar() and kickoff() run their functions without testing it.
void World::setGame(bool present) { impl_->gamePresent = present; }
std::uint64_t World::eventAddress() const { return impl_->eventAddress; }

std::uint64_t World::addCar(std::string owner, bool withBoost) {
  auto& m = *impl_;
  std::uint64_t address = m.allocate();
  Impl::Car car;
  car.owner = std::move(owner);
  car.hasBoost = withBoost;
  if (withBoost) {
    car.boostAddress = m.allocate();
    m.boostToCar[car.boostAddress] = address;
  }
  car.inMatch = false;  // joins in the function's body
  m.cars.emplace(address, std::move(car));
  // Hooks get a pointer to this local array, so it is good only during the call.
  std::uint64_t params[1] = {address};
  runFunction(kAddCarFunction, m.eventAddress, params, [&] {
    m.cars[address].inMatch = true;
    m.list.push_back(address);
  });
  return address;
}

void World::addNullCar() {
  std::uint64_t params[1] = {0};
  runFunction(kAddCarFunction, impl_->eventAddress, params);
}

void World::addNullSlot() { impl_->list.push_back(0); }

bool World::removeCar(std::uint64_t address) {
  auto& m = *impl_;
  auto* car = m.liveCar(address);
  if (!car) return false;
  // The car's record stays, so boostOf() and describe() still answer for it; only the list loses
  // the address, and the cars after it move up a slot.
  car->inMatch = false;
  m.list.erase(std::remove(m.list.begin(), m.list.end(), address), m.list.end());
  return true;
}

void World::kickoff() {
  std::uint64_t params[4] = {};
  runFunction(kKickoffFunction, impl_->eventAddress, params);
}

// Hooks are picked at the start of each phase, so a post-hook that a pre-hook installs already
// runs in this call.
void World::runFunction(const std::string& name, std::uint64_t caller, void* params,
                        const std::function<void()>& body) {
  // Each hook is looked up anew before its call: a handler may unload a
  // plugin, taking its hooks with it.
  auto runHooks = [&](HookWhen when) {
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < impl_->hooks.size(); ++i)
      if (impl_->hooks[i].when == when && impl_->hooks[i].name == name) order.push_back(i);
    std::size_t before = impl_->hooks.size();
    for (std::size_t i : order) {
      if (impl_->hooks.size() != before) break;
      // A copy, because the handler may add or drop hooks, which can destroy the stored one while
      // it runs.
      auto callback = impl_->hooks[i].callback;
      impl_->entered((when == HookWhen::Before ? "the hook on \"" : "the post-hook on \"") + name + "\"",
                     [&] { callback(ServerWrapper(caller), params, name); });
    }
  };
  runHooks(HookWhen::Before);
  if (body) body();
  runHooks(HookWhen::After);
}

std::vector<World::CarView> World::cars() const {
  // One view per slot, so positions match Get(); a slot with no live car shows as address 0.
  std::vector<CarView> out;
  for (auto address : impl_->list) {
    if (auto* car = impl_->liveCar(address))
      out.push_back(CarView{address, car->owner, car->hasBoost, car->boost});
    else
      out.push_back(CarView{0, {}, false, 0.0f});
  }
  return out;
}

std::optional<std::uint64_t> World::findCar(std::string_view owner) const {
  // Null slots are passed over; of two cars with the same owner the first in the list wins.
  for (auto address : impl_->list)
    if (auto* car = impl_->liveCar(address); car && car->owner == owner) return address;
  return std::nullopt;
}

std::optional<float> World::boostOf(std::uint64_t address) const {
  auto it = impl_->cars.find(address);
  if (it == impl_->cars.end() || !it->second.hasBoost) return std::nullopt;
  return it->second.boost;
}

// [SECTION] Clock

double World::now() const { return impl_->now; }

void World::advance(double seconds) {
  auto& m = *impl_;
  // Fixed before any callback runs. From time 0, advance(10) fires a timer due at 4; if that one
  // sets a timeout of 3, it is due at 7 and fires in the same call, while one of 7 is due at 11
  // and waits.
  const double target = m.now + seconds;
  for (;;) {
    if (m.timers.empty() || m.timers.front().due > target) break;
    // Out of the queue before it runs: it may set new timeouts.
    std::pop_heap(m.timers.begin(), m.timers.end(), Impl::FiresAfter());
    // Owns the timer from here on, so the callback stays alive even if it drops its owner's timers
    // while running.
    Impl::Pending next = std::move(m.timers.back());
    m.timers.pop_back();
    Impl::Timer& timer = *next.timer;
    // A timer may be due before now, from a negative delay or one that is no number; max keeps the
    // clock from going back.
    impl_->now = std::max(impl_->now, next.due);
    impl_->entered("a timeout set through " + timer.setThrough, [&] { timer.callback(timer.via); });
  }
  impl_->now = target;
}

// [SECTION] Console variables

std::vector<World::CvarView> World::cvars() const {
  std::vector<CvarView> out;
  for (const auto& [name, address] : impl_->cvarByName) out.push_back(impl_->cvars.at(address).view);
  return out;
}

std::optional<std::string> World::cvarValue(std::string_view name) const {
  auto at = impl_->cvarNamed(name);
  if (!at) return std::nullopt;
  return impl_->cvars.at(at).view.value;
}

bool World::setCvarFromConsole(std::string_view name, std::string value) {
  auto* cvar = impl_->cvar(impl_->cvarNamed(name));
  if (!cvar) return false;
  cvar->set(std::move(value));
  return true;
}

bool World::removeCvar(std::string_view name) {
  auto it = impl_->cvarByName.find(name);
  if (it == impl_->cvarByName.end()) return false;
  impl_->cvars.erase(it->second);
  impl_->cvarByName.erase(it);
  return true;
}

// Read only at registration: variables that exist already keep their value.
void World::setStoredValues(std::map<std::string, std::string> values) { impl_->stored = std::move(values); }

// [SECTION] Console and journal

const std::vector<LogLine>& World::console() const { return impl_->console; }

std::vector<std::string> World::consoleText() const {
  std::vector<std::string> out;
  out.reserve(impl_->console.size());
  for (const auto& line : impl_->console) out.push_back(line.text);
  return out;
}

// The reference is into the current state, so it dangles after reset().
const std::vector<Call>& World::journal() const { return impl_->journal; }
void World::clearJournal() { impl_->journal.clear(); }
void World::clearConsole() { impl_->console.clear(); }
void World::setJournaling(bool on) { impl_->journalOn = on; }
void World::setCallSink(std::function<void(const Call&)> sink) { impl_->lasting.callSink = std::move(sink); }
void World::setEntrySink(TextSink sink) { impl_->lasting.entrySink = std::move(sink); }
void World::setFaultSink(std::function<void()> sink) { impl_->lasting.faultSink = std::move(sink); }
void World::inModule(const std::string& what, const std::function<void()>& call) { impl_->entered(what, call); }
void World::setConsoleSink(TextSink sink) { impl_->lasting.consoleSink = std::move(sink); }
void World::setNoticeSink(TextSink sink) { impl_->lasting.noticeSink = std::move(sink); }
void World::notice(const std::string& text) { impl_->notice(text); }
// Read from the lasting part, so handles made before a reset() still count.
long World::liveHandles() const { return impl_->lasting.liveHandles; }

}  // namespace sandbox
