// Renders a Dear ImGui frame with no display at all: Mesa through EGL's
// surfaceless platform, an offscreen framebuffer, glReadPixels, and the
// picture written as PNG. Its GL backend lives in a Dear ImGui context, so
// only the settings host, which owns that context, makes one (and ends it
// before the context goes).
#pragma once

#include <memory>
#include <string>

struct ImGuiContext;

namespace sandbox {

class SettingsHost;

class OffscreenRenderer {
 public:
  ~OffscreenRenderer();
  OffscreenRenderer(const OffscreenRenderer&) = delete;
  OffscreenRenderer& operator=(const OffscreenRenderer&) = delete;

  // Renders the context's last frame (after ImGui::Render), `width` by
  // `height`, and writes it to `file`; throws std::runtime_error naming the
  // file when it cannot.
  void writePng(const std::string& file, int width, int height);

 private:
  friend class SettingsHost;
  // Throws std::runtime_error, saying what is missing, when no GL 3.3
  // context can be had.
  OffscreenRenderer(ImGuiContext* ctx, int width, int height);
  void setUp();
  void release();
  struct State;
  std::unique_ptr<State> state_;
};

// Writes the current GL context's read framebuffer, `width` by `height`, to
// `file` as a PNG; false when the file cannot be written.
bool writeFramebufferPng(const std::string& file, int width, int height);

}  // namespace sandbox
