// The offscreen renderer of a build without graphics (the Windows build):
// there is none to be had, which the command line says before anything runs.
#include <stdexcept>

#include "gui/offscreen_renderer.h"

namespace sandbox {

struct OffscreenRenderer::State {};

OffscreenRenderer::OffscreenRenderer(ImGuiContext*, int, int) {
  throw std::runtime_error("offscreen rendering: this build of the sandbox has no graphics");
}

OffscreenRenderer::~OffscreenRenderer() = default;

void OffscreenRenderer::writePng(const std::string& file, int, int) {
  throw std::runtime_error("cannot write screenshot '" + file + "': this build of the sandbox has no graphics");
}

}  // namespace sandbox
