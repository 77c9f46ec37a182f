// What Kelvora costs the host, each figure against a baseline measured in
// the same run: a settings-page frame, the kickoff update per car, heap
// allocations per frame, memory across load cycles, and the host's timeout
// queue at ten times the timeouts.
#include <benchmark/benchmark.h>
#include <imgui.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "gui/settings_host.h"
#include "loader/module_loader.h"
#include "pluginsdk/world.h"

// [SECTION] Counting allocator
// Replaced for the whole process, the module and the SDK included. GCC takes
// the malloc/free pair behind a replaced operator new for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

static std::atomic<long> gAllocations{0};

void* operator new(std::size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using sandbox::World;

const char* const kModule = KELVORA_MODULE;

// A fresh match with the module loaded and the journal off, as a real host
// would run (nothing records its calls).
struct Loaded {
  Loaded() {
    World::get().reset();
    World::get().setJournaling(false);
    plugin = sandbox::LoadedPlugin::load(kModule, World::get());
  }
  ~Loaded() { plugin->unload(); }
  std::unique_ptr<sandbox::LoadedPlugin> plugin;
};

// [SECTION] Settings page

// The same widgets as Kelvora's page, on plain values: no console variable.
class BaselinePage : public Quarlen::Plugin::PluginSettingsWindow {
 public:
  void DrawSettings() override {
    ImGui::TextUnformatted("Kelvora");
    ImGui::Checkbox("Enable Boost Setter", &enabled_);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", "Toggle boost on kickoff and respawn");
    ImGui::SliderFloat("Boost Amount (%)", &percent_, 0.0f, 100.0f, "%.3f");
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", "Set the boost amount to");
  }
  std::string GetSettingsName() override { return "Kelvora"; }
  void SetGuiContext(std::uintptr_t) override {}

 private:
  bool enabled_ = true;
  float percent_ = 100.0f;
};

void BM_DrawFrame_Kelvora(benchmark::State& state) {
  Loaded loaded;
  sandbox::SettingsHost host;
  host.attach(loaded.plugin->settings());
  host.frame();
  long frames = 0;
  const long before = gAllocations.load();
  for (auto _ : state) {
    host.frame();
    ++frames;
  }
  state.counters["allocs_per_frame"] = static_cast<double>(gAllocations.load() - before) / static_cast<double>(frames);
  host.attach(nullptr);
}
BENCHMARK(BM_DrawFrame_Kelvora);

void BM_DrawFrame_Baseline(benchmark::State& state) {
  BaselinePage page;
  sandbox::SettingsHost host;
  host.attach(&page);
  host.frame();
  for (auto _ : state) host.frame();
  host.attach(nullptr);
}
BENCHMARK(BM_DrawFrame_Baseline);

// [SECTION] Kickoff update

void addCars(World& world, int n) {
  for (int i = 0; i < n; ++i) world.addCar("Player " + std::to_string(i));
  world.advance(1.0);
}

// Updates are timed in batches so that pausing the clock between them costs
// little beside them.
constexpr int kBatch = 16;

// The timer's run alone: refreshing the mirror, every car, the closing lines.
void BM_KickoffUpdate_Kelvora(benchmark::State& state) {
  Loaded loaded;
  World& world = World::get();
  addCars(world, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    world.clearConsole();
    for (int i = 0; i < kBatch; ++i) world.kickoff();
    state.ResumeTiming();
    world.advance(0.125);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_KickoffUpdate_Kelvora)->Arg(1)->Arg(8)->Arg(64);

// A host-made timer that makes exactly the same host calls with the same
// texts, and nothing else.
void BM_KickoffUpdate_Baseline(benchmark::State& state) {
  World& world = World::get();
  world.reset();
  world.setJournaling(false);
  auto cvars = world.makeCvarManager(1000, "bench");
  auto game = world.makeGame(1000, "bench game");
  cvars->registerCvar("cool_distance", "100.0");
  cvars->registerCvar("boost_setter_enabled", "1");
  addCars(world, static_cast<int>(state.range(0)));
  auto update = [&cvars, &game](GameWrapper*) {
    CVarWrapper e = cvars->getCvar("boost_setter_enabled");
    bool enabled = e ? e.getBoolValue() : false;
    CVarWrapper a = cvars->getCvar("cool_distance");
    float percent = a ? a.getFloatValue() : 0.0f;
    benchmark::DoNotOptimize(enabled);
    ServerWrapper server = game->GetCurrentGameState();
    if (!server) return;
    ArrayWrapper<CarWrapper> list = server.GetCars();
    const int count = list.Count();
    for (int i = 0; i < count; ++i) {
      CarWrapper car = list.Get(i);
      cvars->log("Kickoff car name: " + car.GetOwnerName());
      if (car.IsNull()) continue;
      BoostWrapper boost = car.GetBoostComponent();
      if (!boost.IsNull()) boost.SetBoostAmount(percent / 100.0f);
    }
    cvars->log("Set boost to " + std::to_string(static_cast<double>(percent)) + "% for all players.");
    cvars->log("Boost set to " + std::to_string(static_cast<double>(percent)) + "% for all players");
  };
  for (auto _ : state) {
    state.PauseTiming();
    world.clearConsole();
    for (int i = 0; i < kBatch; ++i) game->SetTimeout(update, 0.125f);
    state.ResumeTiming();
    world.advance(0.125);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  world.dropOwner(1000);
}
BENCHMARK(BM_KickoffUpdate_Baseline)->Arg(1)->Arg(8)->Arg(64);

// [SECTION] Pending timeouts

// N timeouts set at random due times within 1000 s, all pending at once, then
// all fired: a cost that grows much faster than N is a queue whose insertion
// walks its length.
void BM_PendingTimeouts(benchmark::State& state) {
  World& world = World::get();
  world.reset();
  world.setJournaling(false);
  auto game = world.makeGame(2000, "bench game");
  std::mt19937 random(1);
  std::vector<float> delays(static_cast<std::size_t>(state.range(0)));
  for (float& d : delays) d = static_cast<float>(random() % 1000000) / 1000.0f;
  long fired = 0;
  for (auto _ : state) {
    for (float d : delays) game->SetTimeout([&fired](GameWrapper*) { ++fired; }, d);
    world.advance(1000.0);
  }
  benchmark::DoNotOptimize(fired);
  state.SetItemsProcessed(state.iterations() * state.range(0));
  world.reset();
}
BENCHMARK(BM_PendingTimeouts)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// [SECTION] Load cycles

long heapInUse() { return static_cast<long>(mallinfo2().uordblks); }

void cycles(World& world, int n) {
  for (int i = 0; i < n; ++i) {
    auto plugin = sandbox::LoadedPlugin::load(kModule, world);
    plugin->unload();
    world.clearConsole();
  }
}

void BM_LoadCycles(benchmark::State& state) {
  World& world = World::get();
  world.reset();
  world.setJournaling(false);
  for (auto _ : state) {
    cycles(world, 10);
    const long after10 = heapInUse();
    cycles(world, 990);
    const long after1000 = heapInUse();
    state.counters["growth_bytes"] = static_cast<double>(after1000 - after10);
  }
}
// A count, the same in every repetition: three, where the timed ones take 40
// (at a fifth of a second and more each, 40 were a fifth of the run).
BENCHMARK(BM_LoadCycles)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
