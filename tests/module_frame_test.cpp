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

#if !defined(_WIN32)
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  std::array<char, 4096> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  pclose(pipe);
  return out;
}
#endif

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
  const std::string syms = run(std::string("nm -D --defined-only --format=posix '") + KELVORA_MODULE + "'");
  std::set<std::string> names;
  std::istringstream in(syms);
  for (std::string line; std::getline(in, line);) names.insert(line.substr(0, line.find(' ')));
  const std::set<std::string>& expected = harness::kExpectedExports;
  EXPECT_EQ(names, expected) << syms;

  // A unique symbol would pin the module in memory after the host closes it.
  const std::string table = run(std::string("readelf -W --dyn-syms '") + KELVORA_MODULE + "'");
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

TEST_F(ModuleFrame, LoaderRefusesWhatIsNoPlugin) {
  const std::string fixtures = FIXTURE_DIR;
  const std::string suffix = MODULE_SUFFIX;
  const std::string garbage = testing::TempDir() + "garbage" + suffix;
  std::ofstream(garbage) << "not a library\n";
  auto refused = [&](const std::string& file, const std::string& why) {
    return "cannot load module '" + file + "': " + why;
  };
  auto fake = [&](const char* kind) { return fixtures + "/fake_" + kind + suffix; };
  auto probe = [&](const char* kind) { return fixtures + "/probe_" + kind + suffix; };
  const std::string noPlugin = "', so it is not a Quarlen plugin";

  struct Case {
    std::string file;
    std::string message;  // the whole message, or its start when it ends in '('
  };
  const Case cases[] = {
    {fixtures + "/missing" + suffix, refused(fixtures + "/missing" + suffix, "no such file")},
    {fixtures, refused(fixtures, "not a regular file")},
    {garbage, refused(garbage, "not a loadable library (")},
    {fake("no_exports"), refused(fake("no_exports"), "it does not export 'exports" + noPlugin)},
    {fake("no_get_plugin"), refused(fake("no_get_plugin"), "it does not export 'getPlugin" + noPlugin)},
    {fake("no_delete_me"), refused(fake("no_delete_me"), "it does not export 'deleteMe" + noPlugin)},
    {fake("wrong_api"), refused(fake("wrong_api"),
                                "it was built for plugin API version 94, but this host speaks version 95; rebuild "
                                "it against this host's SDK")},
    {fake("newer_api"), refused(fake("newer_api"),
                                "it was built for plugin API version 96, but this host speaks version 95; rebuild "
                                "it against this host's SDK")},
    {probe("no_define"), refused(probe("no_define"),
                                 "it does not export QuarlenPlugin's members, so it was built without "
                                 "QUARLEN_BUILDING_PLUGIN, which a plugin module must define (quarlen_add_plugin "
                                 "does)")},
#if !defined(_WIN32)
    {probe("no_sdk"), refused(probe("no_sdk"),
                              "it does not import pluginsdk, so it was not linked against the host's SDK, which a "
                              "plugin module must be (quarlen_add_plugin links it)")},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    try {
      auto plugin = sandbox::LoadedPlugin::load(c.file, world);
      ADD_FAILURE() << "loaded";
    } catch (const LoadError& e) {
      const std::string what = e.what();
      if (c.message.back() == '(')
        EXPECT_EQ(what.substr(0, c.message.size()), c.message) << what;
      else
        EXPECT_EQ(what, c.message);
    }
    EXPECT_FALSE(ModuleLibrary::isMapped(c.file)) << "a refused module must not stay open";
  }
  EXPECT_TRUE(world.journal().empty());
}

// A module file cut short or with a damaged header is refused by its
// structure, with a message, before the system loader could fault on it.
TEST_F(ModuleFrame, LoaderRefusesDamagedModuleFilesBeforeMappingThem) {
  std::ifstream in(KELVORA_MODULE, std::ios::binary);
  const std::string image(std::istreambuf_iterator<char>(in), {});
  ASSERT_GT(image.size(), 4096u);
  auto u16 = [&](std::size_t at) {
    std::uint16_t v;
    std::memcpy(&v, image.data() + at, 2);
    return std::size_t(v);
  };
  auto u32 = [&](std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, image.data() + at, 4);
    return std::size_t(v);
  };
  struct Damage {
    std::string what;
    std::size_t keep;  // bytes kept
    std::size_t flipAt = std::string::npos;
  };
  std::vector<Damage> cases = {{"empty", 0}, {"inside the first header", 30}, {"one byte short", image.size() - 1}};
#if defined(_WIN32)
  const std::size_t pe = u32(0x3c), table = pe + 24 + u16(pe + 20), sections = u16(pe + 6);
  const std::size_t last = table + (sections - 1) * 40;
  cases.push_back({"inside the PE headers", pe + 30});
  cases.push_back({"inside a section", u32(last + 20) + u32(last + 16) / 2});
  cases.push_back({"no DOS signature", image.size(), 0});
  cases.push_back({"PE header offset far out", image.size(), 0x3c + 3});
  cases.push_back({"no PE32+ magic", image.size(), pe + 24});
  cases.push_back({"section count", image.size(), pe + 7});
#else
  const std::size_t phoff = u32(32), phnum = u16(56);
  std::size_t segment = 0;
  for (std::size_t i = 0; i < phnum; ++i)
    if (u32(phoff + i * 56) == 1 && u32(phoff + i * 56 + 8) > 0) segment = phoff + i * 56;
  ASSERT_NE(segment, 0u) << "a loadable segment past the start of the file";
  cases.push_back({"inside the program headers", phoff + 20});
  cases.push_back({"inside a loadable segment", u32(segment + 8) + u32(segment + 32) / 2});
  cases.push_back({"no ELF magic", image.size(), 0});
  cases.push_back({"32-bit class", image.size(), 4});
  cases.push_back({"program headers far out", image.size(), 32 + 6});
  cases.push_back({"program header count", image.size(), 57});
#endif
  const std::string file = testing::TempDir() + "damaged" + MODULE_SUFFIX;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = image.substr(0, c.keep);
    if (c.flipAt != std::string::npos) bytes[c.flipAt] = static_cast<char>(bytes[c.flipAt] ^ 0x7f);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    try {
      auto lib = ModuleLibrary::open(file);
      ADD_FAILURE() << "opened";
    } catch (const LoadError& e) {
      const std::string start = "cannot load module '" + file + "': not a loadable library (";
      EXPECT_EQ(std::string(e.what()).substr(0, start.size()), start) << e.what();
    }
  }
}

}  // namespace
