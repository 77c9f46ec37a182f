// The live window: a real GLFW window holding the host's settings window with
// the plugin's page, a match panel and the console with its command line.
// The match clock follows real time while it is open (with synthetic input,
// only `wait` moves it, so that a test sees one order of events).
#define GL_GLEXT_PROTOTYPES
#include "live_window.h"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>
#include <stb/stb_image_write.h>

#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "script.h"
#include "stop_request.h"

namespace sandbox {

namespace {

constexpr int kWindowWidth = 960, kWindowHeight = 520;
constexpr float kConsoleLineHeight = 28.0f;
constexpr double kWatchInterval = 0.25;  // seconds between looks at the module file
constexpr double kAwaitLimit = 20.0;     // seconds an await-log may wait

// [SECTION] Synthetic input

struct Action {
  enum Kind { Click, Type, Key, Frames, Await, AwaitLog, Screenshot, Close } kind;
  std::string arg;
  int count = 0;
  int line = 0;
};

std::vector<Action> parseActions(const std::string& text, const std::string& file) {
  std::vector<Action> out;
  forEachLine(text, [&](int n, std::string_view line) {
    auto fail = [&](const std::string& what) { throw ScriptError(file + ":" + std::to_string(n) + ": " + what); };
    std::vector<std::string> w;
    try {
      w = splitWords(line);
    } catch (const std::invalid_argument& e) {
      fail(e.what());
    }
    if (w.empty()) return;
    Action a{Action::Close, "", 0, n};
    const std::string& verb = w[0];
    auto one = [&](Action::Kind kind) {
      if (w.size() != 2) fail(verb + " takes one argument");
      a.kind = kind;
      a.arg = w[1];
    };
    if (verb == "click") {
      one(Action::Click);
    } else if (verb == "type") {
      one(Action::Type);
    } else if (verb == "key") {
      one(Action::Key);
      if (a.arg != "up" && a.arg != "down" && a.arg != "enter") fail("key is up, down or enter");
    } else if (verb == "frames") {
      one(Action::Frames);
      char* rest = nullptr;
      const long count = std::strtol(a.arg.c_str(), &rest, 10);
      // strtol leaves rest at the first character it cannot use, so 12x is refused for its x. A
      // number too large for a long comes back as LONG_MAX or LONG_MIN, which the range check
      // refuses too. What passes fits the cast to int.
      if (*rest || count < 0 || count > 100000) fail("bad number of frames '" + a.arg + "'");
      a.count = static_cast<int>(count);
    } else if (verb == "await") {
      one(Action::Await);
    } else if (verb == "await-log") {
      one(Action::AwaitLog);
    } else if (verb == "screenshot") {
      one(Action::Screenshot);
    } else if (verb == "close") {
      if (w.size() != 1) fail("close takes no argument");
    } else {
      fail("unknown live-window action '" + verb +
           "': click, type, key, frames, await, await-log, screenshot or close");
    }
    out.push_back(std::move(a));
  });
  return out;
}

// Input as a person would give it, one frame at a time.
struct Synthetic {
  float mouseX = -1.0e6f, mouseY = -1.0e6f;
  bool mouseDown = false;
  bool focusLine = false;
  std::string chars;
  int key = -1;  // an ImGuiKey held for this frame
};

// Must run after the frame is rendered and before the buffers are swapped, as it reads the back
// buffer. OpenGL gives the bottom row first and a PNG starts at the top, so the writer begins at
// the last row and steps backwards: at 960 by 520 it starts at byte 519 * 3840 = 1992960 with a
// stride of -3840.
bool writeScreenshot(const std::string& file, int w, int h) {
  std::vector<unsigned char> pixels(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadBuffer(GL_BACK);
  glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  return stbi_write_png(file.c_str(), w, h, 4, pixels.data() + (h - 1) * w * 4, -w * 4) != 0;
}

// [SECTION] The window's parts

class LiveWindow {
 public:
  LiveWindow(MatchRunner& runner, World& world, const std::function<void(const std::string&)>& say,
             const std::vector<std::string>& notes)
      : runner_(runner), world_(world), say_(say), notes_(notes) {}

  // The widgets of the match panel by label, where they were last drawn.
  std::map<std::string, ImVec4> rects;
  bool focusLine = false;

  void drawMatchPanel() {
    ImGui::SetNextWindowPos(ImVec2(0.0f, SettingsHost::kHeight + 4.0f), ImGuiCond_Always);
    ImGui::SetNextWindowSize(
        ImVec2(static_cast<float>(SettingsHost::kWidth), kWindowHeight - SettingsHost::kHeight - 4.0f),
        ImGuiCond_Always);
    ImGui::Begin("Match", nullptr, ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse);
    ImGui::Text("Clock %.2f s   %s", world_.now(), runner_.loaded() ? "plugin loaded" : "plugin unloaded");
    if (button("Add car")) world_.addCar("Player " + std::to_string(nextPlayer_++), withBoost_);
    ImGui::SameLine();
    checkbox("with boost", &withBoost_);
    ImGui::SameLine();
    if (button("Kickoff")) world_.kickoff();
    ImGui::SameLine();
    bool game = world_.hasGame();
    if (checkbox("Game running", &game)) world_.setGame(game);
    if (button("Unload")) runner_.unload();
    ImGui::SameLine();
    // button() stands first in the condition so that the widget is drawn and recorded even while a
    // module is loaded; just the load depends on the second test.
    if (button("Load") && !runner_.loaded()) runner_.tryLoad();
    ImGui::SameLine();
    if (button("Reload")) runner_.reload();
    ImGui::SameLine();
    ImGui::TextDisabled("%s%s", runner_.module().filename().string().c_str(), watching ? " (watched)" : "");
    ImGui::Separator();
    int row = 0;
    for (const auto& car : world_.cars()) {
      // The rows share the label "Remove", and ImGui tells widgets apart by ID, so the row number
      // goes on the ID stack. The PopID below must balance it on both branches.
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
    for (const auto& [note, text] : pane_) {
      if (note)
        ImGui::TextColored(ImVec4(1.0f, 0.8f, 0.4f, 1.0f), "sandbox: %s", text.c_str());
      else
        ImGui::TextUnformatted(text.c_str());
    }
    // Follows new lines only when the view is already at the bottom, give or take a pixel, so a
    // reader who scrolled up keeps their place. It acts on the current window and so must come
    // before EndChild.
    if (ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 1.0f) ImGui::SetScrollHereY(1.0f);
    ImGui::EndChild();
    ImGui::SetNextItemWidth(-1.0f);
    if (focusLine) ImGui::SetKeyboardFocusHere();
    const ImGuiInputTextFlags flags = ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_CallbackHistory;
    if (ImGui::InputText("##command", line_, sizeof line_, flags, &LiveWindow::history, this)) {
      const std::string text = line_;
      line_[0] = '\0';
      if (!text.empty()) {
        history_.push_back(text);
        runCommand(text);
      }
      historyAt_ = -1;
      ImGui::SetKeyboardFocusHere(-1);  // stay in the line for the next command
    }
    ImGui::End();
  }

  bool consoleHas(const std::string& text) const {
    for (const auto& line : world_.console())
      if (line.text == text) return true;
    return false;
  }

  bool watching = false;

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
  // Must be called straight after the widget, since ImGui reports the rectangle of the last item
  // drawn. The top left corner goes in x and y, the bottom right in z and w; the synthetic click
  // aims by these.
  void record(const char* label) {
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    rects[label] = ImVec4(a.x, a.y, b.x, b.y);
  }

  // Appends what is new in the world's console and in the notes to pane_, so both show in one
  // list. Within one call the console's lines come before the notes. After a reset of the world
  // the count restarts at 0, while pane_ keeps the lines it already has.
  void syncConsole() {
    const auto& console = world_.console();
    if (seenConsole_ > console.size()) seenConsole_ = 0;  // the world was reset
    for (; seenConsole_ < console.size(); ++seenConsole_) pane_.emplace_back(false, console[seenConsole_].text);
    for (; seenNotes_ < notes_.size(); ++seenNotes_) pane_.emplace_back(true, notes_[seenNotes_]);
  }

  // One line typed into the console: a script of its own, from the match as
  // it stands.
  void runCommand(const std::string& text) {
    // The parser is given the cars, the loaded state and the clock as they are now, not those of a
    // fresh match. Null elements have no owner to name and are left out. The script runs to its
    // end inside the current frame, and a ScriptError is said here so that a mistyped command does
    // not end the window.
    ScriptStart start;
    for (const auto& car : world_.cars())
      if (car.address) start.cars.push_back(car.owner);
    start.loaded = runner_.loaded();
    start.clock = world_.now();
    try {
      const Script script = parseScript(text, "console", start);
      if (runner_.checkAgainstPage(script)) runner_.run(script);
    } catch (const ScriptError& e) {
      say_(e.what());
    }
  }

  // historyAt_ is an index into history_, or -1 for an empty line. With three commands, up goes
  // from -1 to 2, 1, 0 and then stays at 0; down from 0 goes to 1, 2 and then -1. The line's text
  // is deleted on each call, so whatever was typed before an arrow key is lost.
  static int history(ImGuiInputTextCallbackData* data) {
    auto* self = static_cast<LiveWindow*>(data->UserData);
    const int count = static_cast<int>(self->history_.size());
    if (count == 0) return 0;
    int& at = self->historyAt_;
    if (data->EventKey == ImGuiKey_UpArrow) at = at < 0 ? count - 1 : (at > 0 ? at - 1 : 0);
    if (data->EventKey == ImGuiKey_DownArrow) at = (at < 0 || at + 1 >= count) ? -1 : at + 1;
    data->DeleteChars(0, data->BufTextLen);
    if (at >= 0) data->InsertChars(0, self->history_[static_cast<std::size_t>(at)].c_str());
    return 0;
  }

  MatchRunner& runner_;
  World& world_;
  const std::function<void(const std::string&)>& say_;
  const std::vector<std::string>& notes_;
  int nextPlayer_ = 1;
  bool withBoost_ = true;
  char line_[512] = {};
  std::vector<std::string> history_;
  int historyAt_ = -1;
  std::vector<std::pair<bool, std::string>> pane_;
  std::size_t seenConsole_ = 0, seenNotes_ = 0;
};

}  // namespace

void checkLiveInput(const std::string& text, const std::string& file) { parseActions(text, file); }

// [SECTION] The loop

int runLiveWindow(MatchRunner& runner, World& world, SettingsHost& host, const LiveOptions& options,
                  const std::function<void(const std::string&)>& say, const std::vector<std::string>& notes) {
  std::deque<Action> actions;
  if (options.input) {
    // Parsed before GLFW starts, so a ScriptError thrown here leaves no window or library to clean
    // up.
    auto parsed = parseActions(*options.input, options.inputName);
    actions.assign(parsed.begin(), parsed.end());
  }
  if (!glfwInit()) {
    say("cannot open a window: no display (set DISPLAY, or run under xvfb-run)");
    return kExitOutputFailed;
  }
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  GLFWwindow* window = glfwCreateWindow(kWindowWidth, kWindowHeight, "quarlen-sandbox", nullptr, nullptr);
  if (!window) {
    glfwTerminate();
    say("cannot open a window: no OpenGL 3.3 context");
    return kExitOutputFailed;
  }
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);
  // The backends attach to the current ImGui context, so the host's must be current before they
  // start: the settings window, the match panel and the console are all drawn in it. The OpenGL
  // backend also needs the window's GL context, made current above.
  ImGui::SetCurrentContext(host.context());
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  ImGui_ImplOpenGL3_Init("#version 330");

  LiveWindow live(runner, world, say, notes);
  live.watching = options.watch;
  // The mouse stays where the script left it (a `ui hover` keeps its
  // tooltip) until a real mouse moves, or the synthetic input moves it.
  Synthetic synth;
  synth.mouseX = host.input().mouseX;
  synth.mouseY = host.input().mouseY;
  // Depends on input having been given, not on actions being left. Once the list has run out, the
  // match clock still does not follow real time and a real mouse is still ignored.
  const bool synthetic = options.input != nullptr;
  double cursorX0 = 0, cursorY0 = 0;
  glfwGetCursorPos(window, &cursorX0, &cursorY0);
  bool realMouse = false;

  auto pending = runner.loadedStamp();
  double nextLook = glfwGetTime() + kWatchInterval;

  int code = kExitDone;
  int step = 0;  // within the first action
  double actionStart = glfwGetTime();
  double last = glfwGetTime();
  for (int frame = 0; !glfwWindowShouldClose(window) && !stopRequested(); ++frame) {
    glfwPollEvents();
    const double now = glfwGetTime();
    if (!synthetic) world.advance(now - last);
    last = now;
    if (options.watch && now >= nextLook) {
      nextLook = now + kWatchInterval;
      // Reload once the file has stood still for one look, so that a module
      // still being written is not loaded half-done.
      auto stamp = MatchRunner::stampOf(runner.module());
      if (stamp && stamp != runner.loadedStamp()) {
        // pending holds the stamp of the previous look that differed from the loaded one. If the
        // file goes from A to B, the first look finds B against a pending A and just notes it; the
        // next, at least 0.25 s later, finds B again and reloads. A further change to C in between
        // starts the wait afresh.
        if (stamp == pending) {
          say("module file changed: reloading");
          runner.reload();
        }
        pending = stamp;
      }
    }

    ImGui::SetCurrentContext(host.context());
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGuiIO& io = ImGui::GetIO();
    double cx = 0, cy = 0;
    glfwGetCursorPos(window, &cx, &cy);
    if (!synthetic && (cx != cursorX0 || cy != cursorY0)) realMouse = true;
    // Has to come after the GLFW backend's NewFrame, which writes its own mouse state into io, and
    // before ImGui::NewFrame, which takes the state for this frame. realMouse is not reset, so
    // once a person moves the mouse the backend's values stand for the rest of the session.
    if (!realMouse) {
      io.MousePos = ImVec2(synth.mouseX, synth.mouseY);
      io.MouseDown[0] = synth.mouseDown;
    }
    if (!synth.chars.empty()) io.AddInputCharactersUTF8(synth.chars.c_str());
    synth.chars.clear();
    for (ImGuiKey k : {ImGuiKey_Enter, ImGuiKey_UpArrow, ImGuiKey_DownArrow})
      io.KeysDown[io.KeyMap[k]] = synth.key == k;
    live.focusLine = synth.focusLine;
    synth.focusLine = false;
    synth.key = -1;

    ImGui::NewFrame();
    host.drawWindow();
    live.drawMatchPanel();
    live.drawConsole();
    ImGui::Render();

    int w = 0, h = 0;
    glfwGetFramebufferSize(window, &w, &h);
    glViewport(0, 0, w, h);
    glClearColor(0.10f, 0.10f, 0.12f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());

    auto shoot = [&](const std::string& file) {
      if (!writeScreenshot(file, w, h)) {
        say("cannot write screenshot '" + file + "'");
        code = kExitOutputFailed;
      }
    };
    // frame counts from 0, so this is the fourth frame drawn. With synthetic input the option is
    // passed over, and the screenshot action takes pictures instead.
    if (options.screenshot && !synthetic && frame == 3) {
      shoot(*options.screenshot);
      glfwSetWindowShouldClose(window, GLFW_TRUE);
    }

    // The next step of the synthetic input, for the next frame.
    if (!actions.empty()) {
      const Action& a = actions.front();
      const std::string where = options.inputName + ":" + std::to_string(a.line) + ": ";
      bool done = false;
      // step counts the frames the first action has had. What a case puts into synth is used by
      // the next frame, which is drawn before the following step is looked at, so an action can
      // set input at one step and count on its effect at the next.
      switch (a.kind) {
        case Action::Click: {
          auto it = live.rects.find(a.arg);
          if (it == live.rects.end()) {
            say(where + "the live window has no button or checkbox '" + a.arg + "'");
            code = kExitBadInput;
            glfwSetWindowShouldClose(window, GLFW_TRUE);
            break;
          }
          // Aims at the widget's centre: a rectangle from x 8 to 72 gives 40. Step 0 moves the
          // mouse there, step 1 presses and step 2 releases. An ImGui button fires on release over
          // it, so the three must fall in separate frames. The next action first runs after the
          // release has been drawn.
          synth.mouseX = (it->second.x + it->second.z) * 0.5f;
          synth.mouseY = (it->second.y + it->second.w) * 0.5f;
          synth.mouseDown = step == 1;
          done = step == 2;
          break;
        }
        // The line takes focus one frame after it is asked to, and input
        // the frame after that.
        case Action::Type:
          // Step 1 does nothing, to let the focus settle. The text goes in at step 2 and Enter at
          // step 3, in separate frames so that the line holds the text when Enter arrives. By step
          // 4 the frame with Enter has been drawn, and with it the command has run.
          if (step == 0) synth.focusLine = true;
          if (step == 2) synth.chars = a.arg;
          if (step == 3) synth.key = ImGuiKey_Enter;
          done = step == 4;
          break;
        case Action::Key:
          if (step == 0) synth.focusLine = true;
          if (step == 2)
            synth.key = a.arg == "up" ? ImGuiKey_UpArrow : a.arg == "down" ? ImGuiKey_DownArrow : ImGuiKey_Enter;
          done = step == 3;
          break;
        case Action::Frames:
          // step starts at 0, so a count of 0 is done at the first look and a count of 3 at the
          // fourth, after three more frames.
          done = step >= a.count;
          break;
        case Action::Await:
          done = std::filesystem::exists(a.arg);
          break;
        case Action::AwaitLog:
          // Compares whole lines of the world's console, so part of a line does not match, nor
          // does a note of the sandbox's own. A line printed before this action began does count.
          // The time limit runs from the end of the previous action, or from just before the loop
          // for the first.
          done = live.consoleHas(a.arg);
          if (!done && now - actionStart > kAwaitLimit) {
            say(where + "no console line \"" + a.arg + "\" after " + std::to_string(int(kAwaitLimit)) + " s");
            code = kExitBadInput;
            glfwSetWindowShouldClose(window, GLFW_TRUE);
          }
          break;
        case Action::Screenshot:
          // A failed write sets the exit code but does not stop the input: the next action
          // follows.
          shoot(a.arg);
          done = true;
          break;
        case Action::Close:
          glfwSetWindowShouldClose(window, GLFW_TRUE);
          done = true;
          break;
      }
      ++step;
      if (done) {
        // a refers to the element removed here, so nothing after this may use it.
        actions.pop_front();
        step = 0;
        actionStart = now;
      }
    }
    glfwSwapBuffers(window);
  }

  // The renderer's shutdown deletes OpenGL objects and so needs the window's GL context still
  // alive; the window goes after both backends, and GLFW last. The ImGui context came from the
  // host and is not destroyed here.
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  glfwDestroyWindow(window);
  glfwTerminate();
  return code;
}

}  // namespace sandbox
