// Boost control as the host sees it: load and unload, kickoff and respawn
// boosts, and the settings mirror following the console variables.
#include <functional>
#include <set>

#include "host_harness.h"

namespace {

using harness::bits;
using harness::calls;
using harness::floatArgs;
using harness::floatBits;
using sandbox::Arg;
using sandbox::World;

// [SECTION] Load and unload

TEST(LoadSequence, LogsRegistersAndHooksInOrder) {
  // World is one object shared by every test in the program, so reset() comes first: hooks, cars
  // or console lines left by an earlier test would otherwise show in the comparisons below.
  World& world = World::get();
  world.reset();
  auto plugin = sandbox::LoadedPlugin::load(KELVORA_MODULE, world);
  const std::string m = harness::cvarMgrLabel(*plugin);
  const std::string g = harness::gameLabel(*plugin);
  // The whole sequence is compared at once, so an extra, missing or swapped call fails. Each
  // variable is looked up only after both are registered, and its wrapper is tested with operator
  // bool before its value is read.
  EXPECT_EQ(calls(world), (std::vector<std::string>{
                              m + " log \"Kelvora loaded!\"",
                              m + " registerCvar \"cool_distance\" \"100.0\" \"Boost amount (percentage)\"",
                              m + " registerCvar \"boost_setter_enabled\" \"1\" \"Enable or disable the boost setter\"",
                              m + " getCvar \"boost_setter_enabled\"",
                              "CVarWrapper operator bool",
                              "CVarWrapper getBoolValue",
                              m + " getCvar \"cool_distance\"",
                              "CVarWrapper operator bool",
                              "CVarWrapper getFloatValue",
                              m + " log \"CVars registered!\"",
                              g + " HookEventWithCaller<ServerWrapper> \"Function "
                                  "GameEvent_Soccar_TA.Countdown.BeginState\"",
                              g + " HookEventWithCallerPost<ServerWrapper> \"Function TAGame.GameEvent_TA.AddCar\"",
                          }));
  // Entries 1 and 2 are the two registerCvar calls of the sequence above, whose text shows only
  // their three strings. The remaining arguments are checked here: the amount carries true, 100.0f
  // where the switch carries false, 0.0f.
  const auto& j = world.journal();
  EXPECT_EQ(j[1].args,
            (std::vector<Arg>{std::string("cool_distance"), std::string("100.0"),
                              std::string("Boost amount (percentage)"), true, true, 0.0f, true, 100.0f, true}));
  EXPECT_EQ(j[2].args,
            (std::vector<Arg>{std::string("boost_setter_enabled"), std::string("1"),
                              std::string("Enable or disable the boost setter"), true, true, 0.0f, false, 0.0f, true}));

  world.clearJournal();
  // The manager can go only when both of its shares are released, the plugin object's and the
  // module-wide one. Unload must therefore drop both for the last line to appear.
  plugin->unload();
  // The farewell line, then only the host's own objects going away.
  EXPECT_EQ(calls(world),
            (std::vector<std::string>{m + " log \"Kelvora unloaded!\"", g + " destroyed", m + " destroyed"}));
}

// The object is driven by hand here, not through LoadedPlugin, so that onLoad can run twice on the
// same object with a different manager each time.
TEST(LoadSequence, SecondLoadReplacesTheGlobalManager) {
  World& world = World::get();
  world.reset();
  auto lib = sandbox::ModuleLibrary::open(KELVORA_MODULE);
  auto* object = lib.getPlugin()()->get();
  // Both handles must be in place before onLoad, which logs and registers through cvarMgr and
  // hooks through game.
  object->cvarMgr = world.makeCvarManager(9, "first");
  object->game = world.makeGame(9, "game");
  object->onLoad();
  // This drops the object's own share of "first", yet the manager lives on through the module-wide
  // share taken by the first onLoad. Its destruction therefore falls after the journal is cleared,
  // inside the second onLoad.
  object->cvarMgr = world.makeCvarManager(9, "second");
  world.clearJournal();
  object->onLoad();
  auto seq = calls(world);
  // Fatal, because the two lines after it index the sequence.
  ASSERT_GE(seq.size(), 2u);
  EXPECT_EQ(seq[0], "first destroyed") << "released after the new share is stored, before the first line";
  EXPECT_EQ(seq[1], "second log \"Kelvora loaded!\"");
  world.dropOwner(9);
}

// Lines logged through the module-wide manager go to the manager the plugin
// had at load, even after the host hands it another.
TEST(LoadSequence, UnloadLineGoesThroughTheGlobalManager) {
  World& world = World::get();
  world.reset();
  auto plugin = sandbox::LoadedPlugin::load(KELVORA_MODULE, world);
  // Only the object's member changes; the module-wide share still holds the manager from load. The
  // kickoff handler logs through the member and the unload line through the module-wide share, so
  // the two lines name different managers.
  plugin->plugin().cvarMgr = world.makeCvarManager(plugin->owner(), "later");
  // Time is not advanced, so the boost update stays pending and adds no lines. The console then
  // holds two load lines, the kickoff line at index 2 and the unload line last.
  world.kickoff();
  plugin->unload();
  ASSERT_GE(world.console().size(), 4u);
  EXPECT_EQ(world.console()[2].via, "later");
  EXPECT_EQ(world.console()[2].text, "Kickoff event triggered, scheduling boost update...");
  EXPECT_EQ(world.console().back().via, harness::cvarMgrLabel(*plugin));
  EXPECT_EQ(world.console().back().text, "Kelvora unloaded!");
}

// [SECTION] Kickoff and respawn

struct BoostCase {
  // Becomes the last part of the test's name, so it must be unique within its table and made of
  // characters GoogleTest accepts there.
  const char* name = "";
  std::function<void(World&)> setup = {};  // before the console and journal are emptied
  // Required: the test calls it unchecked, and an empty std::function throws. Setup alone may be
  // left out.
  std::function<void(World&)> act = {};
  // The complete console output after setup, in order; left empty, it demands silence.
  std::vector<std::string> log = {};
  std::vector<float> boosts = {};  // every SetBoostAmount value, in order
  // How many SetTimeout calls the act must cause, not how many are still pending at the end.
  int timers = 0;
};

// The second that passes lets the 0.125 s respawn timer of each new car run out during setup.
// Otherwise those boosts would fire during the act and mix with the lines and values expected of
// it.
void addCars(World& w, std::initializer_list<const char*> owners) {
  for (const char* owner : owners) w.addCar(owner);
  w.advance(1.0);
}
// A failed ASSERT returns only from this helper, so the case runs on with the old value and is
// reported as failed.
void setCvar(World& w, const char* name, const char* value) { ASSERT_TRUE(w.setCvarFromConsole(name, value)); }

const char* const kKick = "Kickoff event triggered, scheduling boost update...";
// These two texts hold for the default amount of 100, printed with six decimals; cases that change
// the amount spell out their own lines.
const char* const kAllSet100 = "Set boost to 100.000000% for all players.";
const char* const kAllDone100 = "Boost set to 100.000000% for all players";

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failures
// instead of the struct's raw bytes. It must stay in the namespace of BoostCase.
void PrintTo(const BoostCase& c, std::ostream* os) { *os << c.name; }

class Boost : public harness::LoadedKelvora, public ::testing::WithParamInterface<BoostCase> {};

// One body serves both tables: setup, empty the records, act, let the timers run out, then compare
// the log, boosts and delays.
TEST_P(Boost, LogsAndBoostsExactly) {
  const auto& c = GetParam();
  if (c.setup) c.setup(world);
  // Clears what was recorded, not the state: cars and variables made by setup stay.
  forget();
  c.act(world);
  // Far longer than the 0.125 s delay, so updates scheduled late in the act, such as 0.05 s in,
  // also finish before the checks.
  world.advance(1.0);
  EXPECT_EQ(world.consoleText(), c.log);
  // Compared bit by bit, so a value one rounding step away fails where a tolerance would let it
  // pass.
  EXPECT_EQ(floatBits(floatArgs(world, "SetBoostAmount")), floatBits(c.boosts));
  const auto delays = floatArgs(world, "SetTimeout");
  EXPECT_EQ(static_cast<int>(delays.size()), c.timers);
  // 0.125 is 1/8, which a float holds exactly, so the bit comparison has no rounding to allow for.
  for (float d : delays) EXPECT_EQ(bits(d), bits(0.125f));
}

// The handler reads the switch when the kickoff happens; the car list and the amount are used when
// the timer fires. The cases below separate these two moments.
const BoostCase kKickoffCases[] = {
    {.name = "SwitchOff",
     .setup = [](World& w) { setCvar(w, "boost_setter_enabled", "0"); },
     .act = [](World& w) { w.kickoff(); },
     .timers = 0},
    {.name = "TwoCars",
     .setup =
         [](World& w) {
           addCars(w, {"Alpha", "Bravo"});
         },
     .act = [](World& w) { w.kickoff(); },
     .log = {kKick, "Kickoff car name: Alpha", "Kickoff car name: Bravo", kAllSet100, kAllDone100},
     .boosts = {1.0f, 1.0f},
     .timers = 1},
    {.name = "NullElement",
     .setup =
         [](World& w) {
           // The empty slot sits between two real cars to show that the loop goes on past it:
           // three name lines, the middle one empty, but only two boosts.
           w.addCar("Alpha");
           w.addNullSlot();
           w.addCar("Bravo");
           w.advance(1.0);
         },
     .act = [](World& w) { w.kickoff(); },
     .log = {kKick, "Kickoff car name: Alpha", "Kickoff car name: ", "Kickoff car name: Bravo", kAllSet100,
             kAllDone100},
     .boosts = {1.0f, 1.0f},
     .timers = 1},
    {.name = "CarWithoutBoost",
     .setup =
         [](World& w) {
           // False gives a car with no boost component. Its name is still logged, but only Alpha
           // receives a value, hence one entry in boosts.
           w.addCar("Bare", false);
           w.addCar("Alpha");
           w.advance(1.0);
         },
     .act = [](World& w) { w.kickoff(); },
     .log = {kKick, "Kickoff car name: Bare", "Kickoff car name: Alpha", kAllSet100, kAllDone100},
     .boosts = {1.0f},
     .timers = 1},
    {.name = "EmptyList", .act = [](World& w) { w.kickoff(); }, .log = {kKick, kAllSet100, kAllDone100}, .timers = 1},
    {.name = "NoGameState",
     .setup =
         [](World& w) {
           // The car joins while the game still exists, so the missing boost is due to the game
           // state and not to an empty list.
           addCars(w, {"Alpha"});
           w.setGame(false);
         },
     .act = [](World& w) { w.kickoff(); },
     .log = {kKick, "No game state available!", kAllDone100},
     .timers = 1},
    {.name = "SwitchOffAndAmountChangedDuringDelay",
     .setup = [](World& w) { addCars(w, {"Alpha"}); },
     .act =
         [](World& w) {
           // The timer is due at 0.125 s and both variables change at 0.1 s. The update still
           // runs, so the switch is not read again, but it applies 10 / 100, so the amount is read
           // late.
           w.kickoff();
           w.advance(0.1);
           setCvar(w, "boost_setter_enabled", "0");
           setCvar(w, "cool_distance", "10");
         },
     .log = {kKick, "Kickoff car name: Alpha", "Set boost to 10.000000% for all players.",
             "Boost set to 10.000000% for all players"},
     .boosts = {10.0f / 100.0f},
     .timers = 1},
    {.name = "TwoKickoffsWithinTheDelay",
     .setup = [](World& w) { addCars(w, {"Alpha"}); },
     .act =
         [](World& w) {
           // The kickoffs at 0 and 0.05 s fire at 0.125 and 0.175 s. Neither replaces the other,
           // so the car is boosted twice.
           w.kickoff();
           w.advance(0.05);
           w.kickoff();
         },
     .log = {kKick, kKick, "Kickoff car name: Alpha", kAllSet100, kAllDone100, "Kickoff car name: Alpha", kAllSet100,
             kAllDone100},
     .boosts = {1.0f, 1.0f},
     .timers = 2},
    {.name = "AmountInSinglePrecision",
     .setup =
         [](World& w) {
           // The float nearest to 33.33 prints as 33.330002, while a double would print 33.330000.
           // The log thus shows that the amount is carried in single precision.
           addCars(w, {"Alpha"});
           setCvar(w, "cool_distance", "33.33");
         },
     .act = [](World& w) { w.kickoff(); },
     .log = {kKick, "Kickoff car name: Alpha", "Set boost to 33.330002% for all players.",
             "Boost set to 33.330002% for all players"},
     .boosts = {33.33f / 100.0f},
     .timers = 1},
};

// Here adding a car is itself the event under test, so cars are added in act and not in setup,
// where forget() would discard their lines.
const BoostCase kRespawnCases[] = {
    {.name = "SwitchOff",
     .setup = [](World& w) { setCvar(w, "boost_setter_enabled", "0"); },
     .act = [](World& w) { w.addCar("Alpha"); },
     .log = {"SpawnCar hook fired", "Boost setter disabled, skipping"},
     .timers = 0},
    {.name = "NullCarWord", .act = [](World& w) { w.addNullCar(); }, .log = {"SpawnCar hook fired"}, .timers = 0},
    {.name = "CarWithBoost",
     .act =
         [](World& w) {
           // A real host's cars live far above 4 GiB: the handler must keep all 64 bits.
           EXPECT_NE(w.addCar("Alpha") >> 32, 0u);
         },
     .log = {"SpawnCar hook fired", "Car: Alpha", "Set boost to 100.000000% for car: Alpha",
             "Boost set to 100.000000% for respawned player: Alpha"},
     .boosts = {1.0f},
     .timers = 1},
    {.name = "SwitchOffAndAmountChangedDuringDelay",
     .act =
         [](World& w) {
           w.addCar("Alpha");
           w.advance(0.1);
           setCvar(w, "boost_setter_enabled", "0");
           setCvar(w, "cool_distance", "33.33");
         },
     .log = {"SpawnCar hook fired", "Car: Alpha", "Set boost to 33.330002% for car: Alpha",
             "Boost set to 33.330002% for respawned player: Alpha"},
     .boosts = {33.33f / 100.0f},
     .timers = 1},
    {.name = "TenPercent",
     .setup = [](World& w) { setCvar(w, "cool_distance", "10"); },
     .act = [](World& w) { w.addCar("Alpha"); },
     .log = {"SpawnCar hook fired", "Car: Alpha", "Set boost to 10.000000% for car: Alpha",
             "Boost set to 10.000000% for respawned player: Alpha"},
     .boosts = {10.0f / 100.0f},
     .timers = 1},
    {.name = "CarWithoutBoost",
     .act = [](World& w) { w.addCar("Bare", false); },
     .log = {"SpawnCar hook fired", "Car: Bare", "Cannot set boost: boost component is null",
             "Boost set to 100.000000% for respawned player: Bare"},
     .timers = 1},
    {.name = "CarLeftBeforeTheTimer",
     .act =
         [](World& w) {
           // The car is named at spawn, while it exists. When the timer fires the handle no longer
           // leads to a car, so the null line follows, the closing line has an empty name and no
           // boost is set.
           auto car = w.addCar("Alpha");
           w.removeCar(car);
         },
     .log = {"SpawnCar hook fired", "Car: Alpha", "Cannot set boost: car is null",
             "Boost set to 100.000000% for respawned player: "},
     .timers = 1},
    {.name = "SeveralCarsWithinTheDelay",
     .act =
         [](World& w) {
           // Alpha's timer is due at 0.125 s, those of Bravo and Charlie both at 0.175 s. Timers
           // due at the same moment are expected to fire in the order they were set, each with its
           // own car.
           w.addCar("Alpha");
           w.advance(0.05);
           w.addCar("Bravo");
           w.addCar("Charlie");
         },
     .log = {"SpawnCar hook fired", "Car: Alpha", "SpawnCar hook fired", "Car: Bravo", "SpawnCar hook fired",
             "Car: Charlie", "Set boost to 100.000000% for car: Alpha",
             "Boost set to 100.000000% for respawned player: Alpha", "Set boost to 100.000000% for car: Bravo",
             "Boost set to 100.000000% for respawned player: Bravo", "Set boost to 100.000000% for car: Charlie",
             "Boost set to 100.000000% for respawned player: Charlie"},
     .boosts = {1.0f, 1.0f, 1.0f},
     .timers = 3},
};

std::string caseName(const ::testing::TestParamInfo<BoostCase>& info) { return info.param.name; }
// The prefix keeps equal case names apart: SwitchOff and CarWithoutBoost stand in both tables.
INSTANTIATE_TEST_SUITE_P(Kickoff, Boost, ::testing::ValuesIn(kKickoffCases), caseName);
INSTANTIATE_TEST_SUITE_P(Respawn, Boost, ::testing::ValuesIn(kRespawnCases), caseName);

using BoostTiming = harness::LoadedKelvora;

// The kickoff case at 10 percent tells a division by 100 from a product with 0.01.
TEST_F(BoostTiming, TenPercentTellsDivisionFromMultiplication) {
  // Volatile makes the arithmetic happen at run time in place of being folded by the compiler.
  volatile float ten = 10.0f;
  EXPECT_EQ(bits(ten / 100.0f), 0x3dcccccdu);
  // 10 * 0.01f falls exactly midway between 0x3dcccccc and 0x3dcccccd and rounds to the even one,
  // 0x3dcccccc, one step below the quotient.
  EXPECT_NE(bits(ten / 100.0f), bits(ten * 0.01f));
}

// The stand-in hands out addresses as a real host's are: above 4 GiB, the
// high half changing, no two objects alike in their low half (game event,
// cars, boost components), so a handle cut to 32 bits designates nothing.
TEST_F(BoostTiming, ObjectAddressesUseAll64Bits) {
  std::vector<std::uint64_t> addresses{world.eventAddress()};
  // Every second car has a boost component, so 64 cars bring 32 components.
  for (int i = 0; i < 64; ++i) addresses.push_back(world.addCar("Car " + std::to_string(i), i % 2 == 0));
  world.advance(1.0);
  // The respawn boosts just recorded touch the same 32 components as the kickoff will. Left in the
  // journal, they would add each address twice and break the uniqueness check.
  forget();
  world.kickoff();
  world.advance(1.0);
  for (const auto& call : world.journal())  // the boost components
    if (call.op == "SetBoostAmount") addresses.push_back(call.address);
  ASSERT_EQ(addresses.size(), 1u + 64u + 32u);
  std::set<std::uint64_t> highs, lows;
  for (auto a : addresses) {
    EXPECT_GE(a, std::uint64_t{1} << 32);
    // User-space addresses on common 64-bit systems stay below 2^47, so larger ones would not
    // resemble a real host's.
    EXPECT_LT(a, std::uint64_t{1} << 47);
    highs.insert(a >> 32);
    lows.insert(a & 0xffffffffu);
  }
  EXPECT_GT(highs.size(), 1u);
  // The set drops duplicates, so equal sizes mean that no two of the 97 addresses share a low
  // half.
  EXPECT_EQ(lows.size(), addresses.size());
}

TEST_F(BoostTiming, UpdatesFireAtTheDelayNotBefore) {
  auto car = world.addCar("Alpha");
  world.kickoff();
  // One millisecond short of the delay: both timers, one from the spawn and one from the kickoff,
  // must still be pending and the boost untouched.
  world.advance(0.124);
  EXPECT_EQ(world.boostOf(car), 0.0f);
  EXPECT_EQ(world.pendingTimers(), 2u);
  world.advance(0.001);
  EXPECT_EQ(world.boostOf(car), 1.0f);
  EXPECT_EQ(world.pendingTimers(), 0u);
}

// [SECTION] The mirror follows the console variables

TEST_F(BoostTiming, DefaultsActAtTheFirstKickoffWithoutAPageDraw) {
  // With the switch off, the spawn schedules no update. It is turned on again before the kickoff,
  // so the boost seen afterwards can come only from the kickoff path.
  world.setCvarFromConsole("boost_setter_enabled", "0");
  auto car = world.addCar("Alpha");
  world.setCvarFromConsole("boost_setter_enabled", "1");
  world.kickoff();
  world.advance(0.125);
  EXPECT_EQ(bits(*world.boostOf(car)), bits(1.0f));

  world.setCvarFromConsole("cool_distance", "40");
  world.kickoff();
  world.advance(0.125);
  EXPECT_EQ(bits(*world.boostOf(car)), bits(40.0f / 100.0f));
  EXPECT_EQ(world.consoleText().back(), "Boost set to 40.000000% for all players");
}

// A console value that is no finite number never reaches the cars or the
// log: the mirror keeps the last finite amount. Finite values stay unclamped.
struct NonFiniteCase {
  const char* name;
  // Typed as the new value of cool_distance.
  const char* text;
};
void PrintTo(const NonFiniteCase& c, std::ostream* os) { *os << c.name; }
class NonFiniteAmount : public harness::LoadedKelvora, public ::testing::WithParamInterface<NonFiniteCase> {};

TEST_P(NonFiniteAmount, LeavesTheMirrorAsItWas) {
  world.addCar("Alpha");
  world.setCvarFromConsole("cool_distance", "40");
  world.kickoff();
  // Runs out the spawn's timer as well as the kickoff's, so no update from before forget() lands
  // among the results checked below.
  world.advance(0.125);
  forget();
  world.setCvarFromConsole("cool_distance", GetParam().text);
  world.kickoff();
  world.advance(0.125);
  EXPECT_EQ(harness::floatBits(floatArgs(world, "SetBoostAmount")), harness::floatBits({40.0f / 100.0f}));
  EXPECT_EQ(world.consoleText(),
            (std::vector<std::string>{kKick, "Kickoff car name: Alpha", "Set boost to 40.000000% for all players.",
                                      "Boost set to 40.000000% for all players"}));
}

// 1e39 is a finite number in the text but exceeds the largest float, about 3.4e38, so it turns
// infinite on conversion and must be refused like "inf".
const NonFiniteCase kNonFiniteCases[] = {
    {"Inf", "inf"}, {"MinusInf", "-inf"}, {"Nan", "nan"}, {"PastFloat", "1e39"}, {"MinusPastFloat", "-1e39"}};
INSTANTIATE_TEST_SUITE_P(BoostTiming, NonFiniteAmount, ::testing::ValuesIn(kNonFiniteCases),
                         [](const ::testing::TestParamInfo<NonFiniteCase>& row) { return row.param.name; });

TEST_F(BoostTiming, FiniteConsoleAmountsStayUnclamped) {
  auto car = world.addCar("Alpha");
  // A refused value must not block later ones: the 250 that follows is taken and gives 2.5, beyond
  // the 1.0 of a full 100 percent.
  world.setCvarFromConsole("cool_distance", "inf");
  world.setCvarFromConsole("cool_distance", "250");
  world.kickoff();
  world.advance(0.125);
  EXPECT_EQ(bits(*world.boostOf(car)), bits(250.0f / 100.0f));
}

// The stand-in host reads a variable's text as a number one way for every
// answer (strtof: a leading number counts, anything else is 0); the switch
// is on when that number is not zero.
struct SwitchCase {
  const char* name;
  const char* text;
  bool on;
};
class SwitchText : public harness::LoadedKelvora, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(SwitchText, ReadsAsItsNumber) {
  const SwitchCase& c = GetParam();
  forget();
  world.setCvarFromConsole("boost_setter_enabled", c.text);
  // Time stands still and there are no cars, so the count of pending timers tells directly whether
  // the handler saw the switch as on.
  world.kickoff();
  EXPECT_EQ(world.pendingTimers(), c.on ? 1u : 0u);
}

// Half would fail if the text were read as an integer, SpaceThenMinusOne if only positive numbers
// counted as on, and NumberThenWord if trailing letters voided the number.
const SwitchCase kSwitchCases[] = {
    {"One", "1", true},        {"Zero", "0", false},           {"Half", "0.5", true},
    {"Word", "banana", false}, {"NumberThenWord", "2x", true}, {"SpaceThenMinusOne", " -1", true},
    {"Empty", "", false},      {"HexZero", "0x0", false}};
INSTANTIATE_TEST_SUITE_P(BoostTiming, SwitchText, ::testing::ValuesIn(kSwitchCases),
                         [](const ::testing::TestParamInfo<SwitchCase>& row) { return row.param.name; });

// [SECTION] Owner names are data, never formats

TEST_F(BoostTiming, HostileOwnerNamesAreLoggedVerbatim) {
  // The names cover brace formats, printf directives, a text far longer than a typical fixed
  // buffer, and a line break that must not split the log entry.
  const std::string names[] = {"{}", "{0}", "%s%n", std::string(4096, 'x'), "line\nbreak"};
  for (const auto& name : names) {
    // Cars from earlier rounds stay in the world, but only the newly added one has a timer, so
    // each round expects just its own four lines.
    forget();
    world.addCar(name);
    world.advance(0.125);
    EXPECT_EQ(
        world.consoleText(),
        (std::vector<std::string>{"SpawnCar hook fired", "Car: " + name, "Set boost to 100.000000% for car: " + name,
                                  "Boost set to 100.000000% for respawned player: " + name}));
  }
  forget();
  // The kickoff path builds its name lines separately from the respawn path, so all five names go
  // through it too, in the order the cars were added.
  world.kickoff();
  world.advance(0.125);
  std::vector<std::string> expected{kKick};
  for (const auto& name : names) expected.push_back("Kickoff car name: " + name);
  expected.push_back(kAllSet100);
  expected.push_back(kAllDone100);
  EXPECT_EQ(world.consoleText(), expected);
}

}  // namespace
