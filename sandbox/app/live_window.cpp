// The live window: a real GLFW window holding the host's settings window with
// the plugin's page, a match panel and the console. The match clock follows
// real time while it is open.
#define GL_GLEXT_PROTOTYPES
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>
#include <stb/stb_image_write.h>

#include <string>
#include <vector>

#include "match_runner.h"
#include "stop_request.h"

namespace sandbox {

namespace {

constexpr int kWindowWidth = 960, kWindowHeight = 520;

void drawMatchPanel(World& world, MatchRunner& runner, int& nextPlayer) {
  ImGui::SetNextWindowPos(ImVec2(0.0f, SettingsHost::kHeight + 4.0f), ImGuiCond_Always);
  ImGui::SetNextWindowSize(
      ImVec2(static_cast<float>(SettingsHost::kWidth), kWindowHeight - SettingsHost::kHeight - 4.0f), ImGuiCond_Always);
  ImGui::Begin("Match", nullptr, ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse);
  ImGui::Text("Clock %.2f s   %s", world.now(), runner.loaded() ? "plugin loaded" : "plugin unloaded");
  if (ImGui::Button("Add car")) world.addCar("Player " + std::to_string(nextPlayer++));
  ImGui::SameLine();
  if (ImGui::Button("Kickoff")) world.kickoff();
  ImGui::SameLine();
  bool game = world.hasGame();
  if (ImGui::Checkbox("Game running", &game)) world.setGame(game);
  ImGui::Separator();
  int row = 0;
  for (const auto& car : world.cars()) {
    ImGui::PushID(row++);
    if (!car.address) {
      ImGui::TextDisabled("(null element)");
    } else {
      if (ImGui::SmallButton("Remove")) world.removeCar(car.address);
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

void drawConsole(World& world) {
  const float x = SettingsHost::kWidth + 4.0f;
  ImGui::SetNextWindowPos(ImVec2(x, 0.0f), ImGuiCond_Always);
  ImGui::SetNextWindowSize(ImVec2(kWindowWidth - x, static_cast<float>(kWindowHeight)), ImGuiCond_Always);
  ImGui::Begin("Console", nullptr, ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse);
  for (const auto& line : world.console()) ImGui::TextUnformatted(line.text.c_str());
  if (ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 1.0f) ImGui::SetScrollHereY(1.0f);
  ImGui::End();
}

}  // namespace

// With `screenshot` set, the window shows a few frames, writes what it shows
// and closes by itself.
int runLiveWindow(MatchRunner& runner, World& world, SettingsHost& host, const std::string* screenshot,
                  const std::function<void(const std::string&)>& say) {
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
  ImGui::SetCurrentContext(host.context());
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  ImGui_ImplOpenGL3_Init("#version 330");

  int code = kExitDone;
  int nextPlayer = 1;
  double last = glfwGetTime();
  for (int frame = 0; !glfwWindowShouldClose(window) && !stopRequested(); ++frame) {
    glfwPollEvents();
    const double now = glfwGetTime();
    world.advance(now - last);
    last = now;

    ImGui::SetCurrentContext(host.context());
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    host.drawWindow();
    drawMatchPanel(world, runner, nextPlayer);
    drawConsole(world);
    ImGui::Render();

    int w = 0, h = 0;
    glfwGetFramebufferSize(window, &w, &h);
    glViewport(0, 0, w, h);
    glClearColor(0.10f, 0.10f, 0.12f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());

    if (screenshot && frame == 3) {
      std::vector<unsigned char> pixels(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
      glPixelStorei(GL_PACK_ALIGNMENT, 1);
      glReadBuffer(GL_BACK);
      glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
      if (!stbi_write_png(screenshot->c_str(), w, h, 4, pixels.data() + (h - 1) * w * 4, -w * 4)) {
        say("cannot write screenshot '" + *screenshot + "'");
        code = kExitOutputFailed;
      }
      glfwSetWindowShouldClose(window, GLFW_TRUE);
    }
    glfwSwapBuffers(window);
  }

  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  glfwDestroyWindow(window);
  glfwTerminate();
  return code;
}

}  // namespace sandbox
