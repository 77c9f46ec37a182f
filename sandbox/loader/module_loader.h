// The host's side of the module boundary: opening a plugin module, checking
// its exports, and the load and unload sequences the real host runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "quarlen/plugin.h"

namespace sandbox {

class World;

// A module file's time and size, to tell a rebuilt one; nothing when the
// file cannot be read.
using FileStamp = std::pair<std::filesystem::file_time_type, std::uintmax_t>;
std::optional<FileStamp> stampOf(const std::filesystem::path& file);

// A module the host refuses, with a message that names the file and says why.
class LoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The one form of a refusal: "cannot load module 'FILE': WHY".
LoadError refused(const std::string& file, const std::string& why);

// One opened module file with its three entries checked. Closing it runs the
// module's teardowns. The descriptor and the entries point into the module's
// image: they, and whatever the module handed out, are good until close().
class ModuleLibrary {
 public:
  // Throws LoadError when the file is missing, is no loadable library, lacks
  // an entry, or speaks another plugin API version. Nothing stays open then.
  // Messages name the file as `shownAs` when given (the user's file, when a
  // private copy of it is opened). `file` is opened as named: an absolute
  // path, as the sandbox fixes them, or one with a folder, since the system
  // loader searches its library path for a bare name (and on Windows for
  // any relative one).
  static ModuleLibrary open(const std::filesystem::path& file, const std::string& shownAs = {});
  // The checks open() makes before the system loader sees the file (it
  // exists, is a regular file, its headers are sound), without mapping it.
  static void check(const std::filesystem::path& file, const std::string& shownAs = {});

  ModuleLibrary(ModuleLibrary&& other) noexcept;
  ModuleLibrary& operator=(ModuleLibrary&& other) noexcept;
  ~ModuleLibrary();

  const Quarlen::Plugin::PluginDescriptor& descriptor() const { return *descriptor_; }
  Quarlen::Plugin::GetPluginFn getPlugin() const { return getPlugin_; }
  Quarlen::Plugin::DeleteMeFn deleteMe() const { return deleteMe_; }
  const std::filesystem::path& path() const { return path_; }
  bool isOpen() const { return handle_ != nullptr; }
  void close();

  // Whether the platform loader still has this file mapped.
  static bool isMapped(const std::filesystem::path& file);

 private:
  ModuleLibrary() = default;
  std::filesystem::path path_;
  void* handle_ = nullptr;
  const Quarlen::Plugin::PluginDescriptor* descriptor_ = nullptr;
  Quarlen::Plugin::GetPluginFn getPlugin_ = nullptr;
  Quarlen::Plugin::DeleteMeFn deleteMe_ = nullptr;
};

// A plugin loaded the way the host loads one: getPlugin, the host's own
// share, cvarMgr and game filled, the settings window found, onLoad. The
// world must outlive it (its unload drops the plugin's hooks and timers
// there); plugin() and settings() are parts of the module's object, good
// until unload().
class LoadedPlugin {
 public:
  static std::unique_ptr<LoadedPlugin> load(const std::filesystem::path& file, World& world);
  // The same, from a library opened already.
  static std::unique_ptr<LoadedPlugin> load(ModuleLibrary library, World& world, const std::string& shownAs);
  ~LoadedPlugin();  // unloads if still loaded

  LoadedPlugin(const LoadedPlugin&) = delete;
  LoadedPlugin& operator=(const LoadedPlugin&) = delete;

  // onUnload; the plugin's hooks and pending timers dropped; the host's share
  // released; deleteMe; the module closed.
  void unload();
  bool loaded() const { return share_ != nullptr; }

  Quarlen::Plugin::QuarlenPlugin& plugin() const { return *share_; }
  const Quarlen::Plugin::PluginDescriptor& descriptor() const { return library_.descriptor(); }
  // Null when the plugin has no settings page.
  Quarlen::Plugin::PluginSettingsWindow* settings() const { return settings_; }
  std::uint64_t owner() const { return owner_; }

 private:
  LoadedPlugin(ModuleLibrary library, World& world);
  ModuleLibrary library_;
  World& world_;
  std::uint64_t owner_;
  std::shared_ptr<Quarlen::Plugin::QuarlenPlugin> share_;
  Quarlen::Plugin::PluginSettingsWindow* settings_ = nullptr;
};

}  // namespace sandbox
