// The plugin object as the host's compiler lays it out and calls it: the
// sizes and offsets of what crosses the boundary, the virtual-function tables
// entered by position (as a host built elsewhere enters them), the deleting
// destructor, and memory released on the other side of the boundary.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "gui/settings_host.h"
#include "host_harness.h"

namespace {

using harness::destroyed;
using Quarlen::Plugin::PluginSettingsWindow;
using Quarlen::Plugin::QuarlenPlugin;
using sandbox::World;

// [SECTION] Layouts the host relies on

static_assert(sizeof(std::string) == 32);
static_assert(sizeof(std::shared_ptr<int>) == 16);
#if defined(_MSC_VER)
static_assert(sizeof(std::function<void(GameWrapper*)>) == 64, "MSVC's std::function");
#else
static_assert(sizeof(std::function<void(GameWrapper*)>) == 32, "libstdc++'s std::function");
#endif
static_assert(sizeof(QuarlenPlugin) == 40, "vptr, cvarMgr, game");
#if defined(__GNUC__) || defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"  // not standard-layout: it has a vptr
#endif
static_assert(offsetof(QuarlenPlugin, cvarMgr) == 8);
static_assert(offsetof(QuarlenPlugin, game) == 24);
#if defined(__GNUC__) || defined(__clang__)
#pragma GCC diagnostic pop
#endif

// [SECTION] Entering a virtual-function table by position
//
// The MSVC ABI gives a class with a virtual destructor one slot for it, the
// deleting destructor, which takes a flag "free the storage as well"; the
// Itanium ABI gives two (complete, deleting). A member returning a class by
// value takes its result slot after `this` under MSVC, before it elsewhere.

#if defined(_MSC_VER)
constexpr std::size_t kDeletingDtor = 0, kDrawSettings = 1, kGetSettingsName = 2, kSetGuiContext = 3;
#else
constexpr std::size_t kDeletingDtor = 1, kDrawSettings = 2, kGetSettingsName = 3, kSetGuiContext = 4;
#endif
constexpr std::size_t kOnLoad = 0, kOnUnload = 1;

template <class Fn>
Fn slot(const void* part, std::size_t index) {
  void* const* table;
  std::memcpy(&table, part, sizeof table);
  Fn fn;
  std::memcpy(&fn, &table[index], sizeof fn);
  return fn;
}

void callVoid(void* part, std::size_t index) { slot<void (*)(void*)>(part, index)(part); }

std::string callGetSettingsName(void* page) {
  alignas(std::string) unsigned char storage[sizeof(std::string)];
#if defined(_MSC_VER)
  slot<void* (*)(void*, void*)>(page, kGetSettingsName)(page, storage);
#else
  slot<void (*)(void*, void*)>(page, kGetSettingsName)(storage, page);
#endif
  std::string* made = std::launder(reinterpret_cast<std::string*>(storage));
  std::string copy = *made;
  made->~basic_string();  // the caller owns the new text
  return copy;
}

void callDeletingDtor(void* page) {
#if defined(_MSC_VER)
  slot<void* (*)(void*, unsigned)>(page, kDeletingDtor)(page, 1u);  // 1: free the storage as well
#else
  callVoid(page, kDeletingDtor);
#endif
}

// A settings window that reaches the plugin's page only through its table,
// so that the host's own settings window drives it by position.
class BySlot : public PluginSettingsWindow {
 public:
  explicit BySlot(PluginSettingsWindow* page) : page_(page) {}
  void DrawSettings() override { callVoid(page_, kDrawSettings); }
  std::string GetSettingsName() override { return callGetSettingsName(page_); }
  void SetGuiContext(std::uintptr_t ctx) override {
    slot<void (*)(void*, std::uintptr_t)>(page_, kSetGuiContext)(page_, ctx);
  }

 private:
  PluginSettingsWindow* page_;
};

class Abi : public harness::LoadedKelvora {};

// [SECTION] Tests

TEST_F(Abi, SettingsPageSlotsByPositionDrawThePage) {
  auto* page = dynamic_cast<PluginSettingsWindow*>(&plugin->plugin());
  ASSERT_NE(page, nullptr) << "cross-cast from the QuarlenPlugin part";
  EXPECT_NE(static_cast<void*>(page), static_cast<void*>(&plugin->plugin())) << "the second base";

  BySlot bySlot(page);
  EXPECT_EQ(callGetSettingsName(page), "Kelvora");
  EXPECT_EQ(callGetSettingsName(page), "Kelvora");
  sandbox::SettingsHost host;
  host.attach(&bySlot);  // SetGuiContext by position
  EXPECT_EQ(host.title(), "Kelvora");
  forget();
  host.idleFrame();  // DrawSettings by position
  EXPECT_TRUE(host.locate("Enable Boost Setter"));
  EXPECT_TRUE(host.locate("Boost Amount (%)"));
  ASSERT_TRUE(host.type("Boost Amount (%)", "42"));
  EXPECT_EQ(world.consoleText(), std::vector<std::string>{"42.000000"});
  EXPECT_EQ(harness::floatBits(harness::floatArgs(world, "setValue(float)")), harness::floatBits({42.0f}));
  host.attach(nullptr);
}

TEST(AbiFrame, PluginSlotsByPositionAreOnLoadThenOnUnload) {
  World& world = World::get();
  world.reset();
  auto lib = sandbox::ModuleLibrary::open(KELVORA_MODULE);
  QuarlenPlugin* object = lib.getPlugin()()->get();
  object->cvarMgr = world.makeCvarManager(5, "cvarMgr");
  object->game = world.makeGame(5, "game");
  callVoid(object, kOnLoad);
  EXPECT_EQ(world.consoleText(), (std::vector<std::string>{"Kelvora loaded!", "CVars registered!"}));
  EXPECT_EQ(world.hookCount(5), 2u);
  world.clearConsole();
  callVoid(object, kOnUnload);
  EXPECT_EQ(world.consoleText(), std::vector<std::string>{"Kelvora unloaded!"});
  world.dropOwner(5);
  lib.deleteMe()();
  lib.close();
}

// The deleting destructor entered through the settings-window part destroys
// the whole object (game released before cvarMgr) and frees its storage. The
// object is a copy of the module's own in storage from the host's heap, so
// that the module's owner keeps its object untouched.
TEST(AbiFrame, DeletingDestructorThroughTheSettingsPartFreesTheWholeObject) {
  World& world = World::get();
  world.reset();
  auto lib = sandbox::ModuleLibrary::open(KELVORA_MODULE);
  QuarlenPlugin* original = lib.getPlugin()()->get();
  auto* originalPage = dynamic_cast<PluginSettingsWindow*>(original);
  ASSERT_NE(originalPage, nullptr);
  const std::size_t pageOffset =
      static_cast<std::size_t>(reinterpret_cast<char*>(originalPage) - reinterpret_cast<char*>(original));
  EXPECT_EQ(pageOffset, sizeof(QuarlenPlugin)) << "no data of its own before the second base";
  const std::size_t size = pageOffset + sizeof(void*);

  // Bytes of an object whose two shared handles are empty, then filled here.
  void* storage = ::operator new(size);
  std::memcpy(storage, static_cast<void*>(original), size);
  auto* copy = static_cast<QuarlenPlugin*>(storage);
  copy->cvarMgr = world.makeCvarManager(6, "cvarMgr");
  copy->game = world.makeGame(6, "game");
  world.dropOwner(6);
  auto* page = dynamic_cast<PluginSettingsWindow*>(copy);
  ASSERT_EQ(static_cast<void*>(page), static_cast<char*>(storage) + pageOffset);

  world.clearJournal();
  callDeletingDtor(page);
  EXPECT_EQ(destroyed(world), (std::vector<std::string>{"game", "cvarMgr"}));
  lib.deleteMe()();
  lib.close();
}

// Texts made on one side and released on the other: the module's log lines
// (destroyed by the SDK that receives them) and the SDK's owner names
// (destroyed by the module), both past the short-string buffer, so each
// crossing is a heap block allocated by one module and freed by another.
TEST_F(Abi, HeapBlocksCrossTheBoundaryBothWays) {
  const std::string name = "An owner name far past the short-string buffer";
  world.addCar(name);
  world.advance(0.125);
  world.kickoff();
  world.advance(0.125);
  EXPECT_EQ(world.consoleText(), (std::vector<std::string>{
                                     "SpawnCar hook fired",
                                     "Car: " + name,
                                     "Set boost to 100.000000% for car: " + name,
                                     "Boost set to 100.000000% for respawned player: " + name,
                                     "Kickoff event triggered, scheduling boost update...",
                                     "Kickoff car name: " + name,
                                     "Set boost to 100.000000% for all players.",
                                     "Boost set to 100.000000% for all players",
                                 }));
}

}  // namespace
