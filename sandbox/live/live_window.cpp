// The live window: a real GLFW window holding the host's settings window with
// the plugin's page, a match panel and the console with its command line.
// The match clock follows real time while it is open (with synthetic input,
// only `wait` moves it, so that a test sees one order of events).
#define GL_GLEXT_PROTOTYPES
#include "live_window.h"

#include <GLFW/glfw3.h>
#if defined(KELVORA_SANITIZED)
#include <dlfcn.h>
#include <link.h>
#endif
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "offscreen_renderer.h"

namespace sandbox {

namespace {

// Wide enough for the settings window and the console side by side; the
// match panel fills the settings window's column below it.
constexpr int kWindowWidth = 960, kWindowHeight = 520;
constexpr float kConsoleLineHeight = 28.0f;  // room under the console's lines for the command line
constexpr double kWatchInterval = 0.1;       // seconds between looks at the module file
constexpr double kSettle = 0.5;              // seconds a changed module file must stand still
constexpr int kScreenshotFrame = 3;          // by then every window has its size and contents

// [SECTION] The match panel and the console

class Panels {
 public:
  Panels(LiveMatch& match, World& world, const std::function<void(const std::string&)>& say,
         const std::vector<std::string>& notes)
      : match_(match), world_(world), say_(say), notes_(notes) {}

  // The widgets of the match panel by label, where they were last drawn.
  std::map<std::string, ImVec4> rects;
  bool focusLine = false;

  void drawMatchPanel() {
    ImGui::SetNextWindowPos(ImVec2(0.0f, SettingsHost::kHeight + 4.0f), ImGuiCond_Always);
    ImGui::SetNextWindowSize(
        ImVec2(static_cast<float>(SettingsHost::kWidth), kWindowHeight - SettingsHost::kHeight - 4.0f),
        ImGuiCond_Always);
    ImGui::Begin("Match", nullptr, ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse);
    ImGui::Text("Clock %.2f s   %s", world_.now(), match_.loaded() ? "plugin loaded" : "plugin unloaded");
    if (button(panel::kAddCar)) world_.addCar("Player " + std::to_string(nextPlayer_++), withBoost_);
    ImGui::SameLine();
    checkbox(panel::kWithBoost, &withBoost_);
    ImGui::SameLine();
    if (button(panel::kKickoff)) world_.kickoff();
    ImGui::SameLine();
    bool game = world_.hasGame();
    if (checkbox(panel::kGameRunning, &game)) world_.setGame(game);
    if (button(panel::kUnload)) match_.unload();
    ImGui::SameLine();
    if (button(panel::kLoad) && !match_.loaded()) match_.tryLoad();
    ImGui::SameLine();
    if (button(panel::kReload)) match_.reload();
    ImGui::SameLine();
    ImGui::TextDisabled("%s%s", match_.module().filename().string().c_str(), watching ? " (watched)" : "");
    ImGui::Separator();
    int row = 0;
    for (const auto& car : world_.cars()) {
      ImGui::PushID(row++);
      if (!car.address) {
        ImGui::TextDisabled("(null element)");
      } else {
        if (ImGui::SmallButton("Remove")) world_.removeCar(car.address);
        ImGui::SameLine();
        ImGui::Text("%-12s", car.owner.c_str());
        ImGui::SameLine();
        if (car.hasBoost)
          ImGui::ProgressBar(car.boost, ImVec2(-1.0f, 0.0f));
        else
          ImGui::TextDisabled("no boost component");
      }
      ImGui::PopID();
    }
    ImGui::End();
  }

  void drawConsole() {
    syncConsole();
    const float x = SettingsHost::kWidth + 4.0f;
    ImGui::SetNextWindowPos(ImVec2(x, 0.0f), ImGuiCond_Always);
    ImGui::SetNextWindowSize(ImVec2(kWindowWidth - x, static_cast<float>(kWindowHeight)), ImGuiCond_Always);
    ImGui::Begin("Console", nullptr, ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse);
    ImGui::BeginChild("lines", ImVec2(0.0f, -kConsoleLineHeight));
    // Long lines wrap at the pane's edge: a refusal's reason is at its end.
    ImGui::PushTextWrapPos(0.0f);
    for (const auto& [note, text] : pane_) {
      if (note)
        ImGui::TextColored(ImVec4(1.0f, 0.8f, 0.4f, 1.0f), "sandbox: %s", text.c_str());
      else
        ImGui::TextUnformatted(text.c_str());
    }
    ImGui::PopTextWrapPos();
    if (ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 1.0f) ImGui::SetScrollHereY(1.0f);
    ImGui::EndChild();
    ImGui::SetNextItemWidth(-1.0f);
    if (focusLine) ImGui::SetKeyboardFocusHere();
    const ImGuiInputTextFlags flags = ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_CallbackHistory;
    if (ImGui::InputText("##command", line_, sizeof line_, flags, &Panels::history, this)) {
      const std::string text = line_;
      line_[0] = '\0';
      if (!text.empty()) {
        history_.push_back(text);
        pending_.push_back(text);
      }
      historyAt_ = -1;
      ImGui::SetKeyboardFocusHere(-1);  // stay in the line for the next command
    }
    ImGui::End();
  }

  std::optional<std::array<float, 4>> rectOf(const std::string& label) const {
    auto it = rects.find(label);
    if (it == rects.end()) return std::nullopt;
    return std::array<float, 4>{it->second.x, it->second.y, it->second.z, it->second.w};
  }

  bool consoleHas(const std::string& text) const {
    for (const auto& line : world_.console())
      if (line.text == text) return true;
    return false;
  }

  bool watching = false;

  // The lines typed during the last frame, run once it has been rendered:
  // a ui command or draw runs frames of its own on the page, which must not
  // nest inside the window's frame.
  void runTypedLines() {
    auto lines = std::move(pending_);
    pending_.clear();
    for (const auto& text : lines) runCommand(text);
  }

 private:
  bool button(const char* label) {
    const bool pressed = ImGui::Button(label);
    record(label);
    return pressed;
  }
  bool checkbox(const char* label, bool* value) {
    const bool changed = ImGui::Checkbox(label, value);
    record(label);
    return changed;
  }
  void record(const char* label) {
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    rects[label] = ImVec4(a.x, a.y, b.x, b.y);
  }

  void syncConsole() {
    const auto& console = world_.console();
    if (seenConsole_ > console.size()) seenConsole_ = 0;  // the world was reset
    for (; seenConsole_ < console.size(); ++seenConsole_) pane_.emplace_back(false, console[seenConsole_].text);
    for (; seenNotes_ < notes_.size(); ++seenNotes_) pane_.emplace_back(true, notes_[seenNotes_]);
  }

  // One line typed into the console: a script of its own, from the match as
  // it stands.
  void runCommand(const std::string& text) {
    ScriptStart start;
    for (const auto& car : world_.cars())
      if (car.address) start.cars.push_back(car.owner);
    start.loaded = match_.loaded();
    start.clock = world_.now();
    try {
      const Script script = parseScript(text, "console", start);
      if (match_.checkAgainstPage(script)) match_.run(script);
    } catch (const ScriptError& e) {
      say_(e.what());
    }
  }

  static int history(ImGuiInputTextCallbackData* data) {
    auto* self = static_cast<Panels*>(data->UserData);
    const int count = static_cast<int>(self->history_.size());
    if (count == 0) return 0;
    int& at = self->historyAt_;
    if (data->EventKey == ImGuiKey_UpArrow) at = at < 0 ? count - 1 : (at > 0 ? at - 1 : 0);
    if (data->EventKey == ImGuiKey_DownArrow) at = (at < 0 || at + 1 >= count) ? -1 : at + 1;
    data->DeleteChars(0, data->BufTextLen);
    if (at >= 0) data->InsertChars(0, self->history_[static_cast<std::size_t>(at)].c_str());
    return 0;
  }

  LiveMatch& match_;
  World& world_;
  const std::function<void(const std::string&)>& say_;
  const std::vector<std::string>& notes_;
  int nextPlayer_ = 1;
  bool withBoost_ = true;
  char line_[512] = {};
  std::vector<std::string> history_;
  std::vector<std::string> pending_;
  int historyAt_ = -1;
  std::vector<std::pair<bool, std::string>> pane_;
  std::size_t seenConsole_ = 0, seenNotes_ = 0;
};

// [SECTION] The platform window: opened with the settings host's context on
// it, closed (with the backends) when it goes

#if defined(KELVORA_SANITIZED)
// LeakSanitizer reports at exit, when the graphics driver has been unloaded:
// its leaks then have no library name for a suppression to match. A
// sanitizer build keeps the libraries the window brought in loaded.
class KeepGraphicsLoaded {
 public:
  KeepGraphicsLoaded() { before_ = loadedLibraries(); }
  void now() const {
    for (const auto& name : loadedLibraries())
      if (std::find(before_.begin(), before_.end(), name) == before_.end())
        if (void* h = dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE)) dlclose(h);
  }

 private:
  static std::vector<std::string> loadedLibraries() {
    std::vector<std::string> names;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* out) {
          if (info->dlpi_name && *info->dlpi_name)
            static_cast<std::vector<std::string>*>(out)->emplace_back(info->dlpi_name);
          return 0;
        },
        &names);
    return names;
  }
  std::vector<std::string> before_;
};
#else
struct KeepGraphicsLoaded {
  void now() const {}
};
#endif

// GLFW's own word on its last failure.
std::string& lastGlfwError() {
  static std::string text;
  return text;
}

class PlatformWindow {
 public:
  // Says why and leaves `open()` false when no window can be had.
  PlatformWindow(ImGuiContext* context, const std::function<void(const std::string&)>& say) {
    const KeepGraphicsLoaded keep;
    glfwSetErrorCallback([](int, const char* description) { lastGlfwError() = description ? description : ""; });
    if (!glfwInit()) {
      say("cannot open a window: no display (set DISPLAY, or run under xvfb-run): " + lastGlfwError());
      return;
    }
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    window_ = glfwCreateWindow(kWindowWidth, kWindowHeight, "quarlen-sandbox", nullptr, nullptr);
    if (!window_) {
      glfwTerminate();
      say("cannot open a window: no OpenGL 3.3 context");
      return;
    }
    glfwMakeContextCurrent(window_);
    glfwSwapInterval(1);
    ImGui::SetCurrentContext(context);
    ImGui_ImplGlfw_InitForOpenGL(window_, true);
    ImGui_ImplOpenGL3_Init("#version 330");
    keep.now();
    glfwGetCursorPos(window_, &cursorX0_, &cursorY0_);
  }
  ~PlatformWindow() {
    if (!window_) return;
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    glfwDestroyWindow(window_);
    glfwTerminate();
  }
  PlatformWindow(const PlatformWindow&) = delete;
  PlatformWindow& operator=(const PlatformWindow&) = delete;

  bool open() const { return window_ != nullptr; }
  bool closing() const { return glfwWindowShouldClose(window_); }
  void close() { glfwSetWindowShouldClose(window_, GLFW_TRUE); }
  // Once a real mouse has moved, it rules; until then the synthetic one.
  bool realMouseMoved() {
    double x = 0, y = 0;
    glfwGetCursorPos(window_, &x, &y);
    if (x != cursorX0_ || y != cursorY0_) realMouse_ = true;
    return realMouse_;
  }
  void beginFrame() {
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
  }
  void render() {
    glfwGetFramebufferSize(window_, &width_, &height_);
    glViewport(0, 0, width_, height_);
    glClearColor(0.10f, 0.10f, 0.12f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  }
  bool screenshot(const std::string& file) const { return writeFramebufferPng(file, width_, height_); }
  void swap() { glfwSwapBuffers(window_); }

 private:
  GLFWwindow* window_ = nullptr;
  double cursorX0_ = 0, cursorY0_ = 0;
  bool realMouse_ = false;
  int width_ = 0, height_ = 0;
};

// [SECTION] The module watcher: a reload once the file has changed and then
// settled (its size and time the same for kSettle, and no writer holding it
// open), so that a module still being written is never loaded half-done

class ModuleWatcher {
 public:
  ModuleWatcher(LiveMatch& match, double now)
      : match_(match), seen_(match.loadedStamp()), tried_(match.loadedStamp()), since_(now), next_(now) {}
  void look(double now, const std::function<void(const std::string&)>& say) {
    if (now < next_) return;
    next_ = now + kWatchInterval;
    auto stamp = stampOf(match_.module());
    if (!stamp) return missing(say);
    missing_.clear();
    if (stamp != seen_) {  // still moving
      seen_ = stamp;
      since_ = now;
      return;
    }
    if (stamp == tried_ || stamp == match_.loadedStamp() || now - since_ < kSettle) return;
    if (openForWriting(match_.module())) return;
    tried_ = stamp;  // one try for each settled state, loaded or refused
    say("module file changed: reloading");
    match_.reload();
  }

 private:
  // Said once for each way the file is missing; the module loaded stays.
  void missing(const std::function<void(const std::string&)>& say) {
    std::error_code ec;
    const auto status = std::filesystem::status(match_.module(), ec);
    const std::string what = !std::filesystem::exists(status) ? "is gone" : "is no regular file";
    seen_.reset();
    if (what == missing_) return;
    missing_ = what;
    say("module file '" + match_.moduleName() + "' " + what + "; " +
        (match_.loaded() ? "the module loaded before stays" : "no module is loaded"));
  }

  LiveMatch& match_;
  std::optional<FileStamp> seen_;   // as last looked at
  std::optional<FileStamp> tried_;  // the last state reloaded
  std::string missing_;             // how the file was last found missing, said once
  double since_;                    // when seen_ was first seen
  double next_;
};

// [SECTION] The input of one frame

void feedInput(ImGuiIO& io, const SyntheticFrame& synth, bool realMouse, Panels& panels) {
  if (!realMouse) {
    io.MousePos = ImVec2(synth.input.mouseX, synth.input.mouseY);
    io.MouseDown[0] = synth.input.mouseDown;
  }
  if (!synth.input.text.empty()) io.AddInputCharactersUTF8(synth.input.text.c_str());
  io.KeysDown[io.KeyMap[ImGuiKey_Enter]] = synth.key == LineKey::Enter;
  io.KeysDown[io.KeyMap[ImGuiKey_UpArrow]] = synth.key == LineKey::Up;
  io.KeysDown[io.KeyMap[ImGuiKey_DownArrow]] = synth.key == LineKey::Down;
  panels.focusLine = synth.focusLine;
}

}  // namespace

// [SECTION] The loop: poll, clock, watch, input, draw, swap

LiveEnd runLiveWindow(LiveMatch& match, World& world, SettingsHost& host, const LiveOptions& options,
                      const std::function<void(const std::string&)>& say, const std::vector<std::string>& notes) {
  PlatformWindow window(host.context(), say);
  if (!window.open()) return LiveEnd::OutputFailed;
  Panels panels(match, world, say, notes);
  panels.watching = options.watch;
  ModuleWatcher watcher(match, glfwGetTime());
  // The mouse stays where the script left it (a `ui hover` keeps its
  // tooltip) until a real mouse moves, or the synthetic input moves it.
  const GuiInput none;
  InputPlayer player(options.input ? *options.input : none, host.input().mouseX, host.input().mouseY);
  const bool synthetic = options.input.has_value();

  LiveEnd end = LiveEnd::Closed;
  auto fail = [&](LiveEnd why, const std::string& what) {
    say(what);
    if (end == LiveEnd::Closed) end = why;
    window.close();
  };
  auto shoot = [&](const std::string& file) {
    if (!window.screenshot(file)) fail(LiveEnd::OutputFailed, "cannot write screenshot '" + file + "'");
  };
  double last = glfwGetTime();
  for (int frame = 0; !window.closing() && !(options.stopping && options.stopping()); ++frame) {
    glfwPollEvents();
    const double now = glfwGetTime();
    if (!synthetic) world.advance(now - last);
    last = now;
    if (options.watch) watcher.look(now, say);

    ImGui::SetCurrentContext(host.context());
    window.beginFrame();
    feedInput(ImGui::GetIO(), player.frame(), !synthetic && window.realMouseMoved(), panels);
    ImGui::NewFrame();
    host.drawWindow();
    panels.drawMatchPanel();
    panels.drawConsole();
    ImGui::Render();
    window.render();
    panels.runTypedLines();

    if (options.screenshot && !synthetic && frame == kScreenshotFrame) {
      shoot(*options.screenshot);
      window.close();
    }
    const PlayerNeeds needs = player.step({[&](const std::string& label) { return panels.rectOf(label); },
                                           [&](const std::string& text) { return panels.consoleHas(text); }, now});
    if (!needs.failure.empty()) fail(LiveEnd::BadInput, needs.failure);
    if (needs.screenshot) shoot(*needs.screenshot);
    // With synthetic input, --screenshot is the picture at its end.
    if (options.screenshot && synthetic && player.done() && needs.failure.empty() && frame >= kScreenshotFrame) {
      shoot(*options.screenshot);
      window.close();
    }
    if (needs.close) window.close();
    window.swap();
  }
  return end;
}

}  // namespace sandbox
