// The host's timeouts: fired in due order, equal due times in the order
// set, however many are pending and whenever each was set; an owner's
// dropped and counted alone.
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "host_harness.h"

namespace {

using sandbox::World;

struct Timers : ::testing::Test {
  void SetUp() override {
    World::get().reset();
    World::get().setJournaling(false);
  }
  void TearDown() override {
    World::get().reset();
    World::get().setJournaling(true);
  }
  World& world = World::get();
  std::vector<std::string> fired;
  // A timeout that notes its name, and the clock, when it fires.
  void set(GameWrapper& game, float delay, std::string name) {
    game.SetTimeout([this, name = std::move(name)](GameWrapper*) { fired.push_back(name + "@" + clock()); }, delay);
  }
  std::string clock() const { return std::to_string(world.now()).substr(0, 5); }
};

// Ties, timeouts set by a firing timeout (one due at once, one due in the
// past, one later), a delay that is no number and one that never comes.
TEST_F(Timers, FireByDueTimeThenInTheOrderSet) {
  auto game = world.makeGame(1, "game#1");
  set(*game, 0.5f, "a");
  set(*game, 0.25f, "b");
  set(*game, 0.5f, "c");
  game->SetTimeout(
      [&](GameWrapper* g) {
        fired.push_back("d@" + clock());
        set(*g, 0.0f, "d+0");
        set(*g, -1.0f, "d-1");
        set(*g, 0.25f, "d+.25");
      },
      0.25f);
  set(*game, 0.25f, "e");
  set(*game, std::numeric_limits<float>::infinity(), "never");
  world.advance(0.125);
  EXPECT_EQ(fired, std::vector<std::string>{});
  set(*game, std::nanf(""), "nan");
  set(*game, 0.375f, "f");
  world.advance(0.875);
  const std::vector<std::string> order = {"nan@0.125", "b@0.250", "d@0.250", "d-1@0.250", "e@0.250",
                                          "d+0@0.250", "a@0.500", "c@0.500", "f@0.500",   "d+.25@0.500"};
  EXPECT_EQ(fired, order);
  EXPECT_EQ(world.pendingTimers(), 1u) << "the one set for ever waits";
}

// Many pending, set in a random order with many equal due times, and the
// clock moved in random steps: the firing order is exactly a stable sort of
// the due times.
TEST_F(Timers, ManyPendingFireInExactlyTheOrderOfAStableSort) {
  auto game = world.makeGame(1, "game#1");
  std::mt19937 random(7);
  std::vector<std::pair<double, int>> expected;  // due time, order set
  for (int i = 0; i < 20000; ++i) {
    const float delay = static_cast<float>(random() % 64) * 0.125f;
    expected.emplace_back(static_cast<double>(delay), i);
    game->SetTimeout([this, i](GameWrapper*) { fired.push_back(std::to_string(i)); }, delay);
  }
  std::stable_sort(expected.begin(), expected.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  EXPECT_EQ(world.pendingTimers(), expected.size());
  while (world.now() < 8.0) world.advance(static_cast<double>(random() % 5) * 0.0625);
  std::vector<std::string> order;
  order.reserve(expected.size());
  for (const auto& [due, i] : expected) order.push_back(std::to_string(i));
  EXPECT_EQ(fired, order);
}

// An unloaded plugin's timers go, and only its; the others keep their order.
TEST_F(Timers, AnOwnersTimersAreCountedAndDroppedAlone) {
  auto mine = world.makeGame(1, "game#1"), theirs = world.makeGame(2, "game#2");
  for (int i = 0; i < 6; ++i) set(i % 2 ? *mine : *theirs, static_cast<float>(6 - i), std::to_string(i));
  EXPECT_EQ(world.pendingTimers(1), 3u);
  EXPECT_EQ(world.pendingTimers(2), 3u);
  world.dropOwner(1);
  EXPECT_EQ(world.pendingTimers(1), 0u);
  EXPECT_EQ(world.pendingTimers(2), 3u);
  EXPECT_EQ(world.pendingTimers(), 3u);
  world.advance(10.0);
  EXPECT_EQ(fired, (std::vector<std::string>{"4@2.000", "2@4.000", "0@6.000"}));
}

}  // namespace
