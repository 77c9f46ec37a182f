#include "loader/module_loader.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <string_view>
#include <system_error>
#include <utility>

#include "loader/image_check.h"
#include "platform/platform.h"
#include "pluginsdk/world.h"

namespace sandbox {

std::optional<FileStamp> stampOf(const std::filesystem::path& file) {
  std::error_code ec;
  auto time = std::filesystem::last_write_time(file, ec);
  if (ec) return std::nullopt;
  auto size = std::filesystem::file_size(file, ec);
  if (ec) return std::nullopt;
  return FileStamp{time, size};
}

namespace {

// The file's headers as the platform's loader will read them, checked first.
std::optional<std::string> fileProblem(const std::filesystem::path& file) {
  std::error_code ec;
  const std::uint64_t size = std::filesystem::file_size(file, ec);
  std::ifstream in(file, std::ios::binary);
  if (ec || !in) return "it cannot be read";
  bool failed = false;
  auto read = [&](std::uint64_t offset, std::uint64_t length) {
    std::string bytes(length, '\0');
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(bytes.data(), static_cast<std::streamsize>(length));
    if (!in) failed = true;
    return bytes;
  };
  auto problem =
      platform::nativeImageFormat() == platform::ImageFormat::Pe ? peProblem(read, size) : elfProblem(read, size);
  if (failed) return "it cannot be read";
  return problem;
}

// The system loader's text names the file it opened, which may be a private
// copy: the user knows the file by `name`.
std::string namedAs(std::string text, const std::filesystem::path& opened, const std::string& name) {
  const std::string path = opened.string();
  for (auto at = text.find(path); at != std::string::npos; at = text.find(path, at + name.size()))
    text.replace(at, path.size(), name);
  return text;
}

std::uint64_t nextOwner = 0;

// QuarlenPlugin's default constructor, which a module built with
// QUARLEN_BUILDING_PLUGIN exports, in the C++ ABI of the platform's images.
const char* pluginConstructorSymbol() {
  return platform::nativeImageFormat() == platform::ImageFormat::Pe ? "??0QuarlenPlugin@Plugin@Quarlen@@QEAA@XZ"
                                                                    : "_ZN7Quarlen6Plugin13QuarlenPluginC1Ev";
}

// Whether the module imports the SDK library (pluginsdk.so, pluginsdk.dll,
// in any letter case).
bool importsSdk(void* library) {
  for (std::string name : platform::importedLibraries(library)) {
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name.substr(0, name.find('.')) == "pluginsdk") return true;
  }
  return false;
}

// The only kind of module this host knows, the one Kelvora's descriptor gives.
constexpr std::int32_t kKnownKind = 1;

// Four dot-separated decimal numbers, as "1.1.0.57".
bool fourNumbers(std::string_view text) {
  int numbers = 0;
  for (std::size_t from = 0;;) {
    const std::size_t dot = text.find('.', from);
    const std::string_view number = text.substr(from, dot == std::string_view::npos ? dot : dot - from);
    if (number.empty() || !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    ++numbers;
    if (dot == std::string_view::npos) return numbers == 4;
    from = dot + 1;
  }
}

// What the host reads from a descriptor and would not take as it is: said
// once, and the module still loads, since nothing here depends on it.
void noticeOddDescriptor(const Quarlen::Plugin::PluginDescriptor& d, World& world) {
  if (!d.versionText)
    world.notice("the module gives no version text, where four dot-separated numbers belong (\"1.0.0.0\")");
  else if (!fourNumbers(d.versionText))
    world.notice("the module gives its version as \"" + std::string(d.versionText) +
                 "\", which is not four dot-separated numbers (\"1.0.0.0\")");
  if (d.pluginKind != kKnownKind)
    world.notice("the module gives its kind as " + std::to_string(d.pluginKind) +
                 ", which the host does not know (it knows " + std::to_string(kKnownKind) + ")");
}

}  // namespace

LoadError refused(const std::string& file, const std::string& why) {
  return LoadError("cannot load module '" + file + "': " + why);
}

// [SECTION] ModuleLibrary

void ModuleLibrary::check(const std::filesystem::path& file, const std::string& shownAs) {
  const std::string name = shownAs.empty() ? file.string() : shownAs;
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) throw refused(name, "no such file");
  if (!std::filesystem::is_regular_file(file, ec)) throw refused(name, "not a regular file");
  if (auto problem = fileProblem(file)) throw refused(name, "not a loadable library (" + *problem + ")");
}

ModuleLibrary ModuleLibrary::open(const std::filesystem::path& file, const std::string& shownAs) {
  const std::string name = shownAs.empty() ? file.string() : shownAs;
  check(file, name);

  ModuleLibrary lib;
  lib.path_ = file;
  lib.handle_ = platform::openLibrary(lib.path_);
  if (!lib.handle_)
    throw refused(name, "not a loadable library (" + namedAs(platform::libraryError(), lib.path_, name) + ")");

  auto need = [&](const char* symbol) {
    void* p = platform::findSymbol(lib.handle_, symbol);
    if (!p) {
      lib.close();
      throw refused(name, std::string("it does not export '") + symbol + "', so it is not a Quarlen plugin");
    }
    return p;
  };
  lib.descriptor_ = static_cast<const Quarlen::Plugin::PluginDescriptor*>(need("exports"));
  lib.getPlugin_ = reinterpret_cast<Quarlen::Plugin::GetPluginFn>(need("getPlugin"));
  lib.deleteMe_ = reinterpret_cast<Quarlen::Plugin::DeleteMeFn>(need("deleteMe"));

  const int version = lib.descriptor_->apiVersion;
  if (version != QUARLEN_PLUGIN_API_VERSION) {
    lib.close();
    throw refused(name, "it was built for plugin API version " + std::to_string(version) +
                            ", but this host speaks version " + std::to_string(QUARLEN_PLUGIN_API_VERSION) +
                            "; rebuild it against this host's SDK");
  }
  // The real host would refuse, or fail on, either; the sandbox's own SDK
  // could stand in where the host's would not.
  if (!platform::findSymbol(lib.handle_, pluginConstructorSymbol())) {
    lib.close();
    throw refused(name,
                  "it does not export QuarlenPlugin's members, so it was built without QUARLEN_BUILDING_PLUGIN, "
                  "which a plugin module must define (quarlen_add_plugin does)");
  }
  if (!importsSdk(lib.handle_)) {
    lib.close();
    throw refused(name,
                  "it does not import pluginsdk, so it was not linked against the host's SDK, which a plugin module "
                  "must be (quarlen_add_plugin links it)");
  }
  return lib;
}

ModuleLibrary::ModuleLibrary(ModuleLibrary&& other) noexcept
    : path_(std::move(other.path_)),
      handle_(std::exchange(other.handle_, nullptr)),
      descriptor_(std::exchange(other.descriptor_, nullptr)),
      getPlugin_(std::exchange(other.getPlugin_, nullptr)),
      deleteMe_(std::exchange(other.deleteMe_, nullptr)) {}

ModuleLibrary& ModuleLibrary::operator=(ModuleLibrary&& other) noexcept {
  if (this != &other) {
    close();
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, nullptr);
    descriptor_ = std::exchange(other.descriptor_, nullptr);
    getPlugin_ = std::exchange(other.getPlugin_, nullptr);
    deleteMe_ = std::exchange(other.deleteMe_, nullptr);
  }
  return *this;
}

ModuleLibrary::~ModuleLibrary() { close(); }

void ModuleLibrary::close() {
  if (!handle_) return;
  platform::closeLibrary(std::exchange(handle_, nullptr));
  descriptor_ = nullptr;
  getPlugin_ = nullptr;
  deleteMe_ = nullptr;
}

bool ModuleLibrary::isMapped(const std::filesystem::path& file) { return platform::libraryMapped(file); }

// [SECTION] LoadedPlugin

LoadedPlugin::LoadedPlugin(ModuleLibrary library, World& world)
    : library_(std::move(library)), world_(world), owner_(++nextOwner) {}

std::unique_ptr<LoadedPlugin> LoadedPlugin::load(const std::filesystem::path& file, World& world) {
  return load(ModuleLibrary::open(file), world, file.string());
}

std::unique_ptr<LoadedPlugin> LoadedPlugin::load(ModuleLibrary library, World& world, const std::string& shownAs) {
  std::unique_ptr<LoadedPlugin> p(new LoadedPlugin(std::move(library), world));
  noticeOddDescriptor(p->library_.descriptor(), world);
  std::shared_ptr<Quarlen::Plugin::QuarlenPlugin>* instance = nullptr;
  world.inModule("getPlugin", [&] { instance = p->library_.getPlugin()(); });
  if (!instance || !instance->get()) {
    world.inModule("deleteMe", [&] { p->library_.deleteMe()(); });
    p->library_.close();
    throw refused(shownAs, "getPlugin gave no plugin object");
  }
  p->share_ = *instance;
  const std::string tag = std::to_string(p->owner_);
  p->share_->cvarMgr = world.makeCvarManager(p->owner_, "cvarMgr#" + tag);
  p->share_->game = world.makeGame(p->owner_, "game#" + tag);
  p->settings_ = dynamic_cast<Quarlen::Plugin::PluginSettingsWindow*>(p->share_.get());
  world.inModule("onLoad", [&] { p->share_->onLoad(); });
  return p;
}

LoadedPlugin::~LoadedPlugin() { unload(); }

void LoadedPlugin::unload() {
  if (!share_) return;
  // Taken first: an onUnload that throws is not called again.
  auto share = std::exchange(share_, nullptr);
  settings_ = nullptr;
  world_.inModule("onUnload", [&] { share->onUnload(); });
  // The plugin's callables hold plain pointers to its object: none may run
  // once the object is gone.
  world_.dropOwner(owner_);
  share.reset();
  world_.inModule("deleteMe", [&] { library_.deleteMe()(); });
  // Its static objects' destructors run here, module code as any other.
  world_.inModule("the module's static teardown", [&] { library_.close(); });
}

}  // namespace sandbox
