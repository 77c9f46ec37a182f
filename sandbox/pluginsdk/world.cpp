#include "world.h"

#include <algorithm>
#include <iterator>

#include "world_impl.h"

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
  auto& m = *impl_;
  m.cars.clear();
  m.boostToCar.clear();
  m.list.clear();
  m.cvars.clear();
  m.cvarByName.clear();
  m.hooks.clear();
  m.timers.clear();
  gamePresent_ = true;
  eventAddress_ = m.allocate();
  now_ = 0.0;
  console_.clear();
  journal_.clear();
  stored_.clear();
  journaling_ = true;
}

void World::record(std::string via, std::string op, std::uint64_t address, std::vector<Arg> args) {
  Call call{std::move(via), std::move(op), address, std::move(args)};
  if (callSink_) callSink_(call);
  if (journaling_) journal_.push_back(std::move(call));
}

std::optional<std::string> World::describe(std::uint64_t address) const {
  if (address == 0) return std::nullopt;
  if (address == eventAddress_) return "game event";
  if (auto car = impl_->cars.find(address); car != impl_->cars.end()) return "car " + car->second.owner;
  if (auto boost = impl_->boostToCar.find(address); boost != impl_->boostToCar.end())
    return "boost of " + impl_->cars.at(boost->second).owner;
  for (const auto& [name, at] : impl_->cvarByName)
    if (at == address) return "cvar " + name;
  return std::nullopt;
}

void World::logLine(std::string via, std::string text) {
  if (sink_) sink_(text);
  console_.push_back(LogLine{std::move(via), std::move(text)});
}

// [SECTION] Managers

std::shared_ptr<CVarManagerWrapper> World::makeCvarManager(OwnerId owner, std::string label) {
  auto handle = ++impl_->nextManager;
  impl_->managers[handle] = Impl::Manager{owner, std::move(label)};
  return std::make_shared<CVarManagerWrapper>(handle);
}

std::shared_ptr<GameWrapper> World::makeGame(OwnerId owner, std::string label) {
  auto handle = ++impl_->nextManager;
  impl_->managers[handle] = Impl::Manager{owner, std::move(label)};
  return std::make_shared<GameWrapper>(handle);
}

void World::dropOwner(OwnerId owner) {
  auto& m = *impl_;
  // Move the callables out first: destroying one may run SDK code (a car
  // handle's destructor) that must find the queues consistent.
  std::vector<Impl::Hook> hooks;
  std::deque<Impl::Timer> timers;
  auto split = [owner](auto& from, auto& to) {
    auto mine = std::stable_partition(from.begin(), from.end(), [owner](const auto& e) { return e.owner != owner; });
    std::move(mine, from.end(), std::back_inserter(to));
    from.erase(mine, from.end());
  };
  split(m.hooks, hooks);
  split(m.timers, timers);
}

std::size_t World::hookCount(OwnerId owner) const {
  return static_cast<std::size_t>(
      std::count_if(impl_->hooks.begin(), impl_->hooks.end(), [owner](const auto& h) { return h.owner == owner; }));
}

std::size_t World::pendingTimers(OwnerId owner) const {
  return static_cast<std::size_t>(
      std::count_if(impl_->timers.begin(), impl_->timers.end(), [owner](const auto& t) { return t.owner == owner; }));
}

std::size_t World::pendingTimers() const { return impl_->timers.size(); }

// [SECTION] The match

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
  std::uint64_t params[1] = {address};
  runFunction(kAddCarFunction, eventAddress_, params, [&] {
    m.cars[address].inMatch = true;
    m.list.push_back(address);
  });
  return address;
}

void World::addNullCar() {
  std::uint64_t params[1] = {0};
  runFunction(kAddCarFunction, eventAddress_, params);
}

void World::addNullSlot() { impl_->list.push_back(0); }

bool World::removeCar(std::uint64_t address) {
  auto& m = *impl_;
  auto* car = m.liveCar(address);
  if (!car) return false;
  car->inMatch = false;
  m.list.erase(std::remove(m.list.begin(), m.list.end(), address), m.list.end());
  return true;
}

void World::kickoff() {
  std::uint64_t params[4] = {};
  runFunction(kKickoffFunction, eventAddress_, params);
}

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
      auto callback = impl_->hooks[i].callback;
      callback(ServerWrapper(caller), params, name);
    }
  };
  runHooks(HookWhen::Before);
  if (body) body();
  runHooks(HookWhen::After);
}

std::vector<World::CarView> World::cars() const {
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

void World::advance(double seconds) {
  auto& m = *impl_;
  const double target = now_ + seconds;
  for (;;) {
    if (m.timers.empty() || m.timers.front().due > target) break;
    Impl::Timer timer = std::move(m.timers.front());
    m.timers.pop_front();
    now_ = std::max(now_, timer.due);
    timer.callback(timer.via);
  }
  now_ = target;
}

// [SECTION] Console variables

std::vector<World::CvarView> World::cvars() const {
  std::vector<CvarView> out;
  for (const auto& [name, address] : impl_->cvarByName) out.push_back(impl_->cvars.at(address).view);
  return out;
}

std::optional<std::string> World::cvarValue(std::string_view name) const {
  auto it = impl_->cvarByName.find(name);
  if (it == impl_->cvarByName.end()) return std::nullopt;
  return impl_->cvars.at(it->second).view.value;
}

bool World::setCvarFromConsole(std::string_view name, std::string value) {
  auto it = impl_->cvarByName.find(name);
  if (it == impl_->cvarByName.end()) return false;
  impl_->cvars.at(it->second).set(std::move(value));
  return true;
}

bool World::removeCvar(std::string_view name) {
  auto it = impl_->cvarByName.find(name);
  if (it == impl_->cvarByName.end()) return false;
  impl_->cvars.erase(it->second);
  impl_->cvarByName.erase(it);
  return true;
}

std::vector<std::string> World::consoleText() const {
  std::vector<std::string> out;
  out.reserve(console_.size());
  for (const auto& line : console_) out.push_back(line.text);
  return out;
}

}  // namespace sandbox
