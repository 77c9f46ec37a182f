// The module's boundary with the host: descriptor bytes, exported symbols,
// the single plugin object's lifetime, and the loader's refusals.
#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <vector>

#include "child_process.h"
#include "host_harness.h"

namespace {

using harness::destroyed;
using Quarlen::Plugin::PluginDescriptor;
using Quarlen::Plugin::QuarlenPlugin;
using sandbox::LoadError;
using sandbox::ModuleLibrary;
using sandbox::World;

// Which loaded module of the process holds this address.
const void* moduleOf(const void* p) {
#if defined(_WIN32)
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     static_cast<LPCWSTR>(p), &module);
  return module;
#else
  Dl_info info{};
  return dladdr(p, &info) ? info.dli_fbase : nullptr;
#endif
}

class ModuleFrame : public ::testing::Test {
 protected:
  void SetUp() override { world.reset(); }
  World& world = World::get();
};

// [SECTION] Descriptor and exports

TEST_F(ModuleFrame, DescriptorBytesAsTheHostReadsThem) {
  auto lib = ModuleLibrary::open(KELVORA_MODULE);
  const void* module = moduleOf(reinterpret_cast<const void*>(lib.getPlugin()));
  ASSERT_NE(module, nullptr);
  EXPECT_NE(module, moduleOf(reinterpret_cast<const void*>(&moduleOf))) << "getPlugin lies in the module";

  std::array<unsigned char, 64> raw;
  static_assert(sizeof(PluginDescriptor) == raw.size());
  std::memcpy(raw.data(), &lib.descriptor(), raw.size());
  auto u32 = [&](std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, raw.data() + at, 4);
    return v;
  };
  auto ptr = [&](std::size_t at) {
    std::uint64_t v;
    std::memcpy(&v, raw.data() + at, 8);
    return reinterpret_cast<const void*>(v);
  };
  auto text = [&](std::size_t at) { return std::string(static_cast<const char*>(ptr(at))); };

  EXPECT_EQ(u32(0), 95u);
  EXPECT_EQ(u32(4), 0u) << "padding";
  EXPECT_EQ(text(16), "Kelvora");
  EXPECT_EQ(text(24), "Kelvora");
  EXPECT_EQ(text(32), "1.1.0.57");
  EXPECT_EQ(u32(40), 1u);
  EXPECT_EQ(u32(44), 0u) << "padding";
  EXPECT_EQ(ptr(48), reinterpret_cast<const void*>(lib.getPlugin()));
  EXPECT_EQ(ptr(56), reinterpret_cast<const void*>(lib.deleteMe()));

  const std::filesystem::path source = text(8);
  // Rooted on the build machine, which for a cross build is not the target's kind of path.
  EXPECT_FALSE(source.root_directory().empty()) << source;
  EXPECT_EQ(source.filename(), "Kelvora.cpp");
  for (std::size_t at : {8, 16, 24, 32, 48, 56}) EXPECT_EQ(moduleOf(ptr(at)), module) << "field at offset " << at;
}

#if !defined(_WIN32)  // the Windows build reads its export table from the file
TEST_F(ModuleFrame, ExportsExactlyTheEntriesAndThePluginBase) {
  const std::string syms = harness::run({"nm", "-D", "--defined-only", "--format=posix", KELVORA_MODULE}).out;
  std::set<std::string> names;
  std::istringstream in(syms);
  for (std::string line; std::getline(in, line);) names.insert(line.substr(0, line.find(' ')));
  const std::set<std::string>& expected = harness::kExpectedExports;
  EXPECT_EQ(names, expected) << syms;

  // A unique symbol would pin the module in memory after the host closes it.
  const std::string table = harness::run({"readelf", "-W", "--dyn-syms", KELVORA_MODULE}).out;
  EXPECT_EQ(table.find("UNIQUE"), std::string::npos) << table;
}
#endif

// [SECTION] The plugin object's lifetime

TEST_F(ModuleFrame, GetPluginCreatesOneObjectAndDeleteMeDropsIt) {
  auto lib = ModuleLibrary::open(KELVORA_MODULE);
  lib.deleteMe()();  // before any getPlugin: nothing to do
  auto* first = lib.getPlugin()();
  QuarlenPlugin* object = first->get();
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(first->use_count(), 1);
  EXPECT_EQ(object->cvarMgr, nullptr);
  EXPECT_EQ(object->game, nullptr);

  auto* second = lib.getPlugin()();
  EXPECT_EQ(second, first);
  EXPECT_EQ(second->get(), object);
  EXPECT_EQ(second->use_count(), 1);

  object->game = world.makeGame(1, "game A");
  lib.deleteMe()();
  EXPECT_EQ(first->get(), nullptr);
  EXPECT_EQ(destroyed(world), std::vector<std::string>{"game A"});
  lib.deleteMe()();  // a second deleteMe: nothing to do
  EXPECT_EQ(destroyed(world).size(), 1u);

  auto* third = lib.getPlugin()();
  EXPECT_EQ(third, first);
  ASSERT_NE(third->get(), nullptr);
  EXPECT_EQ(third->get()->game, nullptr) << "a new object, not the old one";
  lib.deleteMe()();
}

TEST_F(ModuleFrame, HostShareOutlivesDeleteMeAndReleasesGameFirst) {
  auto lib = ModuleLibrary::open(KELVORA_MODULE);
  std::shared_ptr<QuarlenPlugin>* owner = lib.getPlugin()();
  std::shared_ptr<QuarlenPlugin> share = *owner;
  share->cvarMgr = world.makeCvarManager(1, "cvarMgr");
  share->game = world.makeGame(1, "game");
  lib.deleteMe()();
  EXPECT_EQ(owner->get(), nullptr) << "deleteMe empties the module's owner at once";
  EXPECT_EQ(share.use_count(), 1);
  EXPECT_TRUE(destroyed(world).empty()) << "the host's share keeps the object";
  share.reset();
  EXPECT_EQ(destroyed(world), (std::vector<std::string>{"game", "cvarMgr"}));
}

TEST_F(ModuleFrame, LibraryUnloadReleasesGlobalManagerBeforeThePlugin) {
  auto lib = ModuleLibrary::open(KELVORA_MODULE);
  QuarlenPlugin* object = lib.getPlugin()()->get();
  object->cvarMgr = world.makeCvarManager(7, "first manager");
  object->game = world.makeGame(7, "game");
  object->onLoad();
  // Now only the module-wide share holds the first manager.
  object->cvarMgr = world.makeCvarManager(7, "second manager");
  world.dropOwner(7);
  EXPECT_TRUE(destroyed(world).empty());
  lib.close();
  EXPECT_EQ(destroyed(world), (std::vector<std::string>{"first manager", "game", "second manager"}));
}

TEST_F(ModuleFrame, GlobalManagerSharesTheManagerUntilLibraryUnload) {
  auto lib = ModuleLibrary::open(KELVORA_MODULE);
  auto manager = world.makeCvarManager(3, "cvarMgr");
  std::shared_ptr<QuarlenPlugin>* owner = lib.getPlugin()();
  QuarlenPlugin* object = owner->get();
  object->cvarMgr = manager;
  object->game = world.makeGame(3, "game");
  const long before = manager.use_count(), objectBefore = owner->use_count(), gameBefore = object->game.use_count();
  object->onLoad();
  EXPECT_EQ(manager.use_count(), before + 1);
  EXPECT_EQ(owner->use_count(), objectBefore) << "no handler holds a share of the plugin";
  EXPECT_EQ(object->game.use_count(), gameBefore) << "no handler holds a share of game";
  world.dropOwner(3);
  lib.deleteMe()();
  EXPECT_EQ(manager.use_count(), 2) << "ours and the module's";
  lib.close();
  EXPECT_EQ(manager.use_count(), 1);
}

TEST_F(ModuleFrame, LoaderReachesSettingsWindowAndUnloadClosesTheModule) {
  auto plugin = sandbox::LoadedPlugin::load(KELVORA_MODULE, world);
  ASSERT_NE(plugin->settings(), nullptr);
  EXPECT_EQ(plugin->settings()->GetSettingsName(), "Kelvora");
  EXPECT_EQ(plugin->settings()->GetSettingsName(), "Kelvora");
  EXPECT_TRUE(ModuleLibrary::isMapped(KELVORA_MODULE));
  EXPECT_EQ(world.hookCount(plugin->owner()), 2u);
  plugin->unload();
  EXPECT_EQ(world.hookCount(plugin->owner()), 0u);
  EXPECT_FALSE(ModuleLibrary::isMapped(KELVORA_MODULE)) << "the module's teardowns must run at unload";
}

// [SECTION] Refusals

// Each module file the loader refuses, with the whole message (or its start
// when it ends in '('); none stays open and the host saw no call.
struct NoPlugin {
  const char* name;
  const char* file;  // under the fixtures folder; "" the folder itself, nullptr a file of garbage
  std::string why;
};
void PrintTo(const NoPlugin& c, std::ostream* os) { *os << c.name; }
const char* const kNoPlugin = "', so it is not a Quarlen plugin";

class LoaderRefusal : public ModuleFrame, public ::testing::WithParamInterface<NoPlugin> {};

TEST_P(LoaderRefusal, WhatIsNoPlugin) {
  const NoPlugin& c = GetParam();
  std::string file = FIXTURE_DIR;
  if (!c.file) {
    file = testing::TempDir() + "garbage" MODULE_SUFFIX;
    std::ofstream(file) << "not a library\n";
  } else if (*c.file) {
    file += std::string("/") + c.file + MODULE_SUFFIX;
  }
  const std::string message = "cannot load module '" + file + "': " + c.why;
  try {
    auto plugin = sandbox::LoadedPlugin::load(file, world);
    ADD_FAILURE() << "loaded";
  } catch (const LoadError& e) {
    const std::string what = e.what();
    if (message.back() == '(')
      EXPECT_EQ(what.substr(0, message.size()), message) << what;
    else
      EXPECT_EQ(what, message);
  }
  EXPECT_FALSE(ModuleLibrary::isMapped(file)) << "a refused module must not stay open";
  EXPECT_TRUE(world.journal().empty());
}

const NoPlugin kNoPlugins[] = {
    {"Missing", "missing", "no such file"},
    {"Folder", "", "not a regular file"},
    {"Garbage", nullptr, "not a loadable library ("},
    {"NoExports", "fake_no_exports", std::string("it does not export 'exports") + kNoPlugin},
    {"NoGetPlugin", "fake_no_get_plugin", std::string("it does not export 'getPlugin") + kNoPlugin},
    {"NoDeleteMe", "fake_no_delete_me", std::string("it does not export 'deleteMe") + kNoPlugin},
    {"OlderApi", "fake_wrong_api",
     "it was built for plugin API version 94, but this host speaks version 95; rebuild it against this host's SDK"},
    {"NewerApi", "fake_newer_api",
     "it was built for plugin API version 96, but this host speaks version 95; rebuild it against this host's SDK"},
    {"NoBuildingDefine", "probe_no_define",
     "it does not export QuarlenPlugin's members, so it was built without QUARLEN_BUILDING_PLUGIN, which a plugin "
     "module must define (quarlen_add_plugin does)"},
#if !defined(_WIN32)
    {"NoSdk", "probe_no_sdk",
     "it does not import pluginsdk, so it was not linked against the host's SDK, which a plugin module must be "
     "(quarlen_add_plugin links it)"},
#endif
};
INSTANTIATE_TEST_SUITE_P(ModuleFrame, LoaderRefusal, ::testing::ValuesIn(kNoPlugins),
                         [](const ::testing::TestParamInfo<NoPlugin>& row) { return std::string(row.param.name); });

// A module file cut short or with a damaged header is refused by its
// structure, with a message, before the system loader could fault on it.
// Each row says where to cut or which byte to flip, in the module's own image.
struct Image {
  std::string bytes;
  std::size_t u16(std::size_t at) const {
    std::uint16_t v;
    std::memcpy(&v, bytes.data() + at, 2);
    return std::size_t(v);
  }
  std::size_t u32(std::size_t at) const {
    std::uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return std::size_t(v);
  }
#if defined(_WIN32)
  std::size_t pe() const { return u32(0x3c); }
  std::size_t lastSection() const {
    const std::size_t table = pe() + 24 + u16(pe() + 20);
    return table + (u16(pe() + 6) - 1) * 40;
  }
#else
  // The last loadable segment that lies past the start of the file, or 0.
  std::size_t segment() const {
    const std::size_t phoff = u32(32), phnum = u16(56);
    std::size_t found = 0;
    for (std::size_t i = 0; i < phnum; ++i)
      if (u32(phoff + i * 56) == 1 && u32(phoff + i * 56 + 8) > 0) found = phoff + i * 56;
    return found;
  }
#endif
};

struct Damage {
  const char* name;
  std::size_t (*keep)(const Image&);  // bytes kept
  std::size_t (*flipAt)(const Image&) = nullptr;
};
void PrintTo(const Damage& c, std::ostream* os) { *os << c.name; }

class DamagedModuleFile : public ModuleFrame, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedModuleFile, IsRefusedBeforeItIsMapped) {
  const Damage& c = GetParam();
  std::ifstream in(KELVORA_MODULE, std::ios::binary);
  const Image image{std::string(std::istreambuf_iterator<char>(in), {})};
  ASSERT_GT(image.bytes.size(), 4096u);
#if !defined(_WIN32)
  ASSERT_NE(image.segment(), 0u) << "a loadable segment past the start of the file";
#endif
  std::string bytes = image.bytes.substr(0, c.keep(image));
  if (c.flipAt) {
    const std::size_t at = c.flipAt(image);
    bytes[at] = static_cast<char>(bytes[at] ^ 0x7f);
  }
  const std::string file = testing::TempDir() + "damaged" + MODULE_SUFFIX;
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  try {
    auto lib = ModuleLibrary::open(file);
    ADD_FAILURE() << "opened";
  } catch (const LoadError& e) {
    const std::string start = "cannot load module '" + file + "': not a loadable library (";
    EXPECT_EQ(std::string(e.what()).substr(0, start.size()), start) << e.what();
  }
}

std::size_t whole(const Image& i) { return i.bytes.size(); }

const Damage kDamages[] = {
    {"Empty", [](const Image&) { return std::size_t(0); }},
    {"InsideTheFirstHeader", [](const Image&) { return std::size_t(30); }},
    {"OneByteShort", [](const Image& i) { return i.bytes.size() - 1; }},
#if defined(_WIN32)
    {"InsideThePeHeaders", [](const Image& i) { return i.pe() + 30; }},
    {"InsideASection", [](const Image& i) { return i.u32(i.lastSection() + 20) + i.u32(i.lastSection() + 16) / 2; }},
    {"NoDosSignature", whole, [](const Image&) { return std::size_t(0); }},
    {"PeHeaderOffsetFarOut", whole, [](const Image&) { return std::size_t(0x3c + 3); }},
    {"NoPe32PlusMagic", whole, [](const Image& i) { return i.pe() + 24; }},
    {"SectionCount", whole, [](const Image& i) { return i.pe() + 7; }},
#else
    {"InsideTheProgramHeaders", [](const Image& i) { return i.u32(32) + 20; }},
    {"InsideALoadableSegment", [](const Image& i) { return i.u32(i.segment() + 8) + i.u32(i.segment() + 32) / 2; }},
    {"NoElfMagic", whole, [](const Image&) { return std::size_t(0); }},
    {"ThirtyTwoBitClass", whole, [](const Image&) { return std::size_t(4); }},
    {"ProgramHeadersFarOut", whole, [](const Image&) { return std::size_t(32 + 6); }},
    {"ProgramHeaderCount", whole, [](const Image&) { return std::size_t(57); }},
#endif
};
INSTANTIATE_TEST_SUITE_P(ModuleFrame, DamagedModuleFile, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& row) { return std::string(row.param.name); });

}  // namespace
