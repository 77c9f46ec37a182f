// What must hold however often and however late the host calls: nothing
// reaches a released plugin, and load cycles leave nothing behind.
#include "host_harness.h"

namespace {

using sandbox::World;

TEST(Hardening, NothingReachesTheReleasedPlugin) {
  World& world = World::get();
  world.reset();
  const long handlesBefore = world.liveHandles();
  auto plugin = sandbox::LoadedPlugin::load(KELVORA_MODULE, world);
  const auto owner = plugin->owner();
  world.addCar("Ava");  // a respawn timer pending, holding its car handle
  world.kickoff();      // and a kickoff timer
  EXPECT_EQ(world.pendingTimers(owner), 2u);
  plugin->unload();
  EXPECT_EQ(world.hookCount(owner), 0u);
  EXPECT_EQ(world.pendingTimers(), 0u);
  EXPECT_EQ(world.liveHandles(), handlesBefore) << "the dropped timer released its car handle";
  EXPECT_FALSE(sandbox::ModuleLibrary::isMapped(KELVORA_MODULE));

  world.clearConsole();
  world.clearJournal();
  world.addCar("Blake");
  world.kickoff();
  world.advance(1.0);
  EXPECT_TRUE(world.console().empty());
  EXPECT_TRUE(world.journal().empty());
}

TEST(Hardening, AThousandLoadCyclesEachLogCorrectlyAndLeaveNothing) {
  World& world = World::get();
  world.reset();
  world.setJournaling(false);
  const long handlesBefore = world.liveHandles();
  for (int cycle = 0; cycle < 1000; ++cycle) {
    SCOPED_TRACE(cycle);
    world.clearConsole();
    auto plugin = sandbox::LoadedPlugin::load(KELVORA_MODULE, world);
    const std::string name = "Player " + std::to_string(cycle);
    const auto car = world.addCar(name);
    world.kickoff();
    world.advance(0.125);
    world.removeCar(car);
    plugin->unload();
    const std::vector<std::string> expected = {
        "Kelvora loaded!",
        "CVars registered!",
        "SpawnCar hook fired",
        "Car: " + name,
        "Kickoff event triggered, scheduling boost update...",
        "Set boost to 100.000000% for car: " + name,
        "Boost set to 100.000000% for respawned player: " + name,
        "Kickoff car name: " + name,
        "Set boost to 100.000000% for all players.",
        "Boost set to 100.000000% for all players",
        "Kelvora unloaded!",
    };
    ASSERT_EQ(world.consoleText(), expected);
  }
  EXPECT_EQ(world.liveHandles(), handlesBefore);
  EXPECT_EQ(world.pendingTimers(), 0u);
  world.setJournaling(true);
}

}  // namespace
