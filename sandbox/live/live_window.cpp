// The live window: a real GLFW window holding the host's settings window with
// the plugin's page, a match panel and the console with its command line.
// The match clock follows real time while it is open (with synthetic input,
// only `wait` moves it, so that a test sees one order of events).
#define GL_GLEXT_PROTOTYPES
#include "live/live_window.h"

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

#include "gui/offscreen_renderer.h"
#include "live/panels.h"
#include "session/module_watcher.h"

namespace sandbox {

namespace {

constexpr int kScreenshotFrame = 3;  // by then every window has its size and contents
// Idle, the window waits for an event at most this long: with a timer
// pending, a frame (the match moves); with an await, a tenth of a second
// (what it waits for comes from outside, and a frame of a software-drawn
// window costs a few milliseconds); else long enough not to spin, short
// enough for --watch and a stop to be seen at once.
constexpr double kFrameWaitSeconds = 1.0 / 60, kAwaitWaitSeconds = 0.1, kIdleWaitSeconds = 0.25;
constexpr int kSettleFrames = 3;  // drawn after an event, as Dear ImGui's widgets settle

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
  PlatformWindow(ImGuiContext* context, const TextSink& say) {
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
  // The events of the next frame: at once while `busy` or settling after an
  // event; else waiting for one, at most `wait` seconds.
  void nextEvents(bool busy, double wait) {
    if (busy || settle_ > 0) {
      glfwPollEvents();
      --settle_;
      return;
    }
    const double start = glfwGetTime();
    glfwWaitEventsTimeout(wait);
    if (glfwGetTime() - start < wait) settle_ = kSettleFrames;
  }

 private:
  GLFWwindow* window_ = nullptr;
  double cursorX0_ = 0, cursorY0_ = 0;
  bool realMouse_ = false;
  int width_ = 0, height_ = 0;
  int settle_ = kSettleFrames;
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

// Frames one after another, without waiting for events: while synthetic
// input plays, and until a --screenshot's frame. An await is looked at ten
// times a second instead: what it waits for comes from outside the window,
// and frames drawn back to back would spin a core for up to 20 s.
bool framesAsked(const LiveOptions& options, const InputPlayer& player, int frame) {
  return (options.input && !player.done() && !player.awaiting()) || (options.screenshot && frame <= kScreenshotFrame);
}

double idleWait(const World& world, const InputPlayer& player) {
  if (world.pendingTimers() > 0) return kFrameWaitSeconds;
  return player.awaiting() ? kAwaitWaitSeconds : kIdleWaitSeconds;
}

void drawFrame(PlatformWindow& window, SettingsHost& host, Panels& panels, const SyntheticFrame& input,
               bool synthetic) {
  ImGui::SetCurrentContext(host.context());
  window.beginFrame();
  feedInput(ImGui::GetIO(), input, !synthetic && window.realMouseMoved(), panels);
  ImGui::NewFrame();
  host.drawWindow();
  panels.drawMatchPanel();
  panels.drawConsole();
  ImGui::Render();
  window.render();
  panels.runTypedLines();
}

// A window that closed well fails as a script does when an expect typed
// at its console failed.
LiveEnd withTypedExpects(LiveEnd end, const Panels& panels) {
  return end == LiveEnd::Closed && panels.expectFailed() ? LiveEnd::ExpectFailed : end;
}

LiveEnd endOf(const PlayerNeeds& failed) { return failed.expectation ? LiveEnd::ExpectFailed : LiveEnd::BadInput; }

}  // namespace

// [SECTION] The loop: poll, clock, watch, input, draw, swap

LiveEnd runLiveWindow(MatchRunner& match, World& world, SettingsHost& host, const LiveOptions& options,
                      const TextSink& say, const std::vector<Note>& notes) {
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
  auto shoot = [&](const NamedFile& file) {
    if (!window.screenshot(file.path.string()))
      fail(LiveEnd::OutputFailed, "cannot write screenshot '" + file.given + "'");
  };
  double last = glfwGetTime();
  for (int frame = 0; !window.closing() && !(options.stopping && options.stopping()); ++frame) {
    window.nextEvents(framesAsked(options, player, frame), idleWait(world, player));
    const double now = glfwGetTime();
    if (!synthetic) world.advance(now - last);
    last = now;
    if (options.watch) watcher.look(now, say);

    drawFrame(window, host, panels, player.frame(), synthetic);
    match.finished();  // the settings as this frame left them

    if (options.screenshot && !synthetic && frame == kScreenshotFrame) {
      shoot(*options.screenshot);
      window.close();
    }
    const PlayerNeeds needs = player.step({[&](const std::string& label) { return panels.rectOf(label); },
                                           [&](const std::string& text) { return panels.consoleHas(text); }, now});
    if (!needs.failure.empty()) fail(endOf(needs), needs.failure);
    if (needs.screenshot) shoot(*needs.screenshot);
    // With synthetic input, --screenshot is the picture at its end.
    if (options.screenshot && synthetic && player.done() && needs.failure.empty() && frame >= kScreenshotFrame) {
      shoot(*options.screenshot);
      window.close();
    }
    if (needs.close) window.close();
    window.swap();
  }
  return withTypedExpects(end, panels);
}

}  // namespace sandbox
