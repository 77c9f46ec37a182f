// Quarlen host: the plugin base class, the settings-window interface and the
// module's exported entries.
//
// The host finds a plugin module through three exports with plain names:
//   exports    PluginDescriptor  read by the host at load, never written
//   getPlugin  function          returns the address of the module's one
//                                shared owner of the plugin object
//   deleteMe   function          drops the module's ownership of the object
// QUARLEN_PLUGIN below defines all three; a module uses it exactly once.
//
// Threading: the host calls every entry and every virtual operation on its
// game thread, one call at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "quarlen/wrappers.h"

// The plugin API version this header describes. The host refuses a module
// whose descriptor carries another.
#define QUARLEN_PLUGIN_API_VERSION 95

// Marks what a plugin module exports: the entries and QuarlenPlugin's members.
#if defined(_WIN32)
#define QUARLEN_PLUGIN_EXPORT __declspec(dllexport)
#else
#define QUARLEN_PLUGIN_EXPORT __attribute__((visibility("default")))
#endif

// Only a plugin module defines and exports QuarlenPlugin's members; the host
// sees the same layout without linking them.
#if defined(QUARLEN_BUILDING_PLUGIN)
#define QUARLEN_PLUGIN_CLASS QUARLEN_PLUGIN_EXPORT
#else
#define QUARLEN_PLUGIN_CLASS
#endif

namespace Quarlen::Plugin {

// Base of every plugin class. The host fills both fields between getPlugin
// and onLoad and keeps them valid while anything can call into the plugin.
// The destructor is deliberately not virtual: the table of virtual operations
// has exactly the two slots onLoad, onUnload. Objects are destroyed through
// their complete type.
class QUARLEN_PLUGIN_CLASS QuarlenPlugin {
 public:
  QuarlenPlugin();
  QuarlenPlugin(const QuarlenPlugin& other);
  QuarlenPlugin(QuarlenPlugin&& other) noexcept;
  QuarlenPlugin& operator=(const QuarlenPlugin& other);
  QuarlenPlugin& operator=(QuarlenPlugin&& other) noexcept;
  ~QuarlenPlugin();  // releases game, then cvarMgr

  virtual void onLoad() {}
  virtual void onUnload() {}

  std::shared_ptr<CVarManagerWrapper> cvarMgr;  // filled by the host
  std::shared_ptr<GameWrapper> game;            // filled by the host
};

// A plugin's page in the host's settings window. The host reaches it from
// the QuarlenPlugin part of the object by a run-time cross-cast, and calls
// the slots in this order of declaration.
class PluginSettingsWindow {
 public:
  virtual ~PluginSettingsWindow() = default;
  // Draws into the window the host has begun in the current GUI context.
  virtual void DrawSettings() = 0;
  // The page's name in the host's list; a new text owned by the caller.
  virtual std::string GetSettingsName() = 0;
  // Address of the host's GUI context; called before the first draw.
  virtual void SetGuiContext(std::uintptr_t ctx) = 0;
};

// The descriptor record `exports`: 64 bytes, every pointer into the module,
// every text zero-terminated and alive as long as the module.
struct PluginDescriptor {
  std::int32_t apiVersion;  // QUARLEN_PLUGIN_API_VERSION
  const char* sourcePath;   // build-time path of the file that defines it
  const char* className;
  const char* displayName;
  const char* versionText;  // four dot-separated decimal numbers
  std::int32_t pluginKind;
  std::shared_ptr<QuarlenPlugin>* (*createFn)();  // getPlugin
  void (*destroyFn)();                            // deleteMe
};

static_assert(sizeof(void*) == 8, "Quarlen plugins are 64-bit modules");
static_assert(sizeof(PluginDescriptor) == 64);
static_assert(offsetof(PluginDescriptor, apiVersion) == 0);
static_assert(offsetof(PluginDescriptor, sourcePath) == 8);
static_assert(offsetof(PluginDescriptor, className) == 16);
static_assert(offsetof(PluginDescriptor, displayName) == 24);
static_assert(offsetof(PluginDescriptor, versionText) == 32);
static_assert(offsetof(PluginDescriptor, pluginKind) == 40);
static_assert(offsetof(PluginDescriptor, createFn) == 48);
static_assert(offsetof(PluginDescriptor, destroyFn) == 56);

// The entries' types, as the host looks them up.
using GetPluginFn = std::shared_ptr<QuarlenPlugin>* (*)();
using DeleteMeFn = void (*)();

}  // namespace Quarlen::Plugin

// QUARLEN_PLUGIN(ClassName, "Display name", "1.2.3.4", kind)
//
// Defines, in this order: QuarlenPlugin's members, the module-wide owner
// `pluginInstance` (constant-initialised empty; its teardown is registered at
// load), getPlugin, deleteMe and the descriptor. Use it at namespace scope in
// the source file that defines ClassName, after the class definition. Any
// module-wide owner defined after it is torn down before `pluginInstance`.
#define QUARLEN_PLUGIN(classType, displayText, versionString, kind)                                               \
  namespace Quarlen::Plugin {                                                                                     \
  QuarlenPlugin::QuarlenPlugin() = default;                                                                       \
  QuarlenPlugin::QuarlenPlugin(const QuarlenPlugin&) = default;                                                   \
  QuarlenPlugin::QuarlenPlugin(QuarlenPlugin&&) noexcept = default;                                               \
  QuarlenPlugin& QuarlenPlugin::operator=(const QuarlenPlugin&) = default;                                        \
  QuarlenPlugin& QuarlenPlugin::operator=(QuarlenPlugin&&) noexcept = default;                                    \
  QuarlenPlugin::~QuarlenPlugin() = default;                                                                      \
  }                                                                                                               \
  std::shared_ptr<Quarlen::Plugin::QuarlenPlugin> pluginInstance;                                                 \
  extern "C" QUARLEN_PLUGIN_EXPORT std::shared_ptr<Quarlen::Plugin::QuarlenPlugin>* getPlugin() {                 \
    if (!pluginInstance.get()) pluginInstance = std::shared_ptr<Quarlen::Plugin::QuarlenPlugin>(new classType()); \
    return &pluginInstance;                                                                                       \
  }                                                                                                               \
  extern "C" QUARLEN_PLUGIN_EXPORT void deleteMe() {                                                              \
    if (!pluginInstance.get()) return;                                                                            \
    pluginInstance.reset();                                                                                       \
  }                                                                                                               \
  extern "C" QUARLEN_PLUGIN_EXPORT const Quarlen::Plugin::PluginDescriptor exports = {                            \
      QUARLEN_PLUGIN_API_VERSION, __FILE__, #classType, displayText, versionString, kind, &getPlugin, &deleteMe}
