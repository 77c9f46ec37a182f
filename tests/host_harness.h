// What the tests share: a fresh simulated match per test, the real module
// loaded the way the host loads it, and readers over what the host saw.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "loader/module_loader.h"
#include "pluginsdk/world.h"

namespace harness {

inline std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// Every argument of type T of the journal's calls named `op`, in call order.
template <class T>
std::vector<T> argsOf(const sandbox::World& world, const std::string& op) {
  std::vector<T> out;
  for (const auto& call : world.journal())
    if (call.op == op)
      for (const auto& arg : call.args)
        if (auto* v = std::get_if<T>(&arg)) out.push_back(*v);
  return out;
}
inline std::vector<float> floatArgs(const sandbox::World& world, const std::string& op) {
  return argsOf<float>(world, op);
}

// The labels of the managers and games destroyed, in order.
inline std::vector<std::string> destroyed(const sandbox::World& world) {
  std::vector<std::string> out;
  for (const auto& call : world.journal())
    if (call.op == "destroyed") out.push_back(call.via);
  return out;
}

// What a plugin module must export, and nothing more: the three entries and
// QuarlenPlugin's members (with, under the Itanium ABI, its type information;
// under the MSVC ABI its vftable, and its destructor is not virtual).
inline const std::set<std::string> kExpectedExports = {
    "exports",
    "getPlugin",
    "deleteMe",
#if defined(_MSC_VER)
    "??0QuarlenPlugin@Plugin@Quarlen@@QEAA@XZ",
    "??0QuarlenPlugin@Plugin@Quarlen@@QEAA@AEBV012@@Z",
    "??0QuarlenPlugin@Plugin@Quarlen@@QEAA@$$QEAV012@@Z",
    "??4QuarlenPlugin@Plugin@Quarlen@@QEAAAEAV012@AEBV012@@Z",
    "??4QuarlenPlugin@Plugin@Quarlen@@QEAAAEAV012@$$QEAV012@@Z",
    "??1QuarlenPlugin@Plugin@Quarlen@@QEAA@XZ",
    "?onLoad@QuarlenPlugin@Plugin@Quarlen@@UEAAXXZ",
    "?onUnload@QuarlenPlugin@Plugin@Quarlen@@UEAAXXZ",
    "??_7QuarlenPlugin@Plugin@Quarlen@@6B@",
#else
    "_ZN7Quarlen6Plugin13QuarlenPluginC1Ev",
    "_ZN7Quarlen6Plugin13QuarlenPluginC2Ev",
    "_ZN7Quarlen6Plugin13QuarlenPluginC1ERKS1_",
    "_ZN7Quarlen6Plugin13QuarlenPluginC2ERKS1_",
    "_ZN7Quarlen6Plugin13QuarlenPluginC1EOS1_",
    "_ZN7Quarlen6Plugin13QuarlenPluginC2EOS1_",
    "_ZN7Quarlen6Plugin13QuarlenPluginaSERKS1_",
    "_ZN7Quarlen6Plugin13QuarlenPluginaSEOS1_",
    "_ZN7Quarlen6Plugin13QuarlenPluginD1Ev",
    "_ZN7Quarlen6Plugin13QuarlenPluginD2Ev",
    "_ZN7Quarlen6Plugin13QuarlenPlugin6onLoadEv",
    "_ZN7Quarlen6Plugin13QuarlenPlugin8onUnloadEv",
    "_ZTVN7Quarlen6Plugin13QuarlenPluginE",
    "_ZTIN7Quarlen6Plugin13QuarlenPluginE",
    "_ZTSN7Quarlen6Plugin13QuarlenPluginE",
#endif
};

inline std::vector<std::uint32_t> floatBits(const std::vector<float>& values) {
  std::vector<std::uint32_t> out;
  out.reserve(values.size());
  for (float v : values) out.push_back(bits(v));
  return out;
}

// The journal as "via op" lines, with the text arguments appended; enough to
// compare whole call sequences at a glance.
inline std::vector<std::string> calls(const sandbox::World& world) {
  std::vector<std::string> out;
  for (const auto& call : world.journal()) {
    std::string line = call.via + " " + call.op;
    for (const auto& arg : call.args)
      if (auto* s = std::get_if<std::string>(&arg)) line += " \"" + *s + "\"";
    out.push_back(line);
  }
  return out;
}

// The labels the loader gives the managers it hands a plugin.
inline std::string cvarMgrLabel(const sandbox::LoadedPlugin& plugin) {
  return "cvarMgr#" + std::to_string(plugin.owner());
}
inline std::string gameLabel(const sandbox::LoadedPlugin& plugin) { return "game#" + std::to_string(plugin.owner()); }

// A fresh match with the Kelvora module loaded, console and journal emptied
// after the load lines.
class LoadedKelvora : public ::testing::Test {
 protected:
  void SetUp() override {
    world.reset();
    plugin = sandbox::LoadedPlugin::load(KELVORA_MODULE, world);
    world.clearConsole();
    world.clearJournal();
  }
  void TearDown() override {
    if (plugin) plugin->unload();
  }
  void forget() {
    world.clearConsole();
    world.clearJournal();
  }
  std::string cvarMgrLabel() const { return harness::cvarMgrLabel(*plugin); }
  std::string gameLabel() const { return harness::gameLabel(*plugin); }

  sandbox::World& world = sandbox::World::get();
  std::unique_ptr<sandbox::LoadedPlugin> plugin;
};

}  // namespace harness
