/*
 * Draws ImGui's draw data into a framebuffer without any window, on a surfaceless EGL display with
 * an OpenGL 3.3 core context, and saves the pixels as a PNG. The constructor runs setUp(), and
 * release() undoes whatever was made, after a failed setup as well as at destruction. setUp()
 * leaves the EGL context current and writePng() relies on that, since it binds only the ImGui
 * context and the framebuffer. The picture is of the last frame rendered in the given ImGui
 * context, so the caller finishes a frame first.
 */
#include "gui/offscreen_renderer.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>
#include <GL/glext.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>
#include <stb/stb_image_write.h>

#include <stdexcept>
#include <vector>

namespace sandbox {

// Each default stands for "not made yet", which lets release() run after a setup that stopped at
// any step. The ImGui context is borrowed: nothing here destroys it.
struct OffscreenRenderer::State {
  ImGuiContext* imgui = nullptr;
  int width = 0, height = 0;
  EGLDisplay display = EGL_NO_DISPLAY;
  EGLContext context = EGL_NO_CONTEXT;
  GLuint framebuffer = 0, colour = 0;
  bool backend = false;
};

OffscreenRenderer::OffscreenRenderer(ImGuiContext* ctx, int width, int height) : state_(std::make_unique<State>()) {
  auto& s = *state_;
  s.imgui = ctx;
  s.width = width;
  s.height = height;
  try {
    setUp();
  } catch (...) {
    // A constructor that throws gets no destructor call, so the partial setup is undone here.
    release();
    throw;
  }
}

void OffscreenRenderer::setUp() {
  auto& s = *state_;
  auto getPlatformDisplay =
      reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
  if (!getPlatformDisplay) throw std::runtime_error("offscreen rendering: EGL lacks eglGetPlatformDisplayEXT");
  s.display = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  EGLint major = 0, minor = 0;
  if (s.display == EGL_NO_DISPLAY || !eglInitialize(s.display, &major, &minor))
    throw std::runtime_error("offscreen rendering: no surfaceless EGL display (is Mesa's libegl-mesa0 installed?)");
  // The default asks for window surfaces, which a surfaceless display has none of.
  const EGLint configAttribs[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_NONE};
  EGLConfig config = nullptr;
  EGLint configs = 0;
  // eglChooseConfig can succeed with zero matches, hence the check of the count as well.
  if (!eglChooseConfig(s.display, configAttribs, &config, 1, &configs) || configs < 1)
    throw std::runtime_error("offscreen rendering: no EGL config for desktop OpenGL");
  // EGL creates OpenGL ES contexts unless told otherwise, so this has to come before
  // eglCreateContext.
  eglBindAPI(EGL_OPENGL_API);
  const EGLint contextAttribs[] = {
      EGL_CONTEXT_MAJOR_VERSION,           3,       EGL_CONTEXT_MINOR_VERSION, 3, EGL_CONTEXT_OPENGL_PROFILE_MASK,
      EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
  s.context = eglCreateContext(s.display, config, EGL_NO_CONTEXT, contextAttribs);
  if (s.context == EGL_NO_CONTEXT || !eglMakeCurrent(s.display, EGL_NO_SURFACE, EGL_NO_SURFACE, s.context))
    throw std::runtime_error("offscreen rendering: cannot make an OpenGL 3.3 core context current");

  // A renderbuffer is enough, as the image is only read back and never sampled as a texture.
  glGenRenderbuffers(1, &s.colour);
  glBindRenderbuffer(GL_RENDERBUFFER, s.colour);
  glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, s.width, s.height);
  glGenFramebuffers(1, &s.framebuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, s.framebuffer);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, s.colour);
  if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
    throw std::runtime_error("offscreen rendering: offscreen framebuffer incomplete");

  ImGuiContext* previous = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(s.imgui);
  if (!ImGui_ImplOpenGL3_Init("#version 330")) throw std::runtime_error("offscreen rendering: GL3 backend refused");
  // Set only once the init succeeded, and before anything further, so that release() shuts down
  // exactly a backend that started.
  s.backend = true;
  // The font texture must exist before frames are built, so that their draw
  // commands name it.
  ImGui_ImplOpenGL3_NewFrame();
  // With no earlier context to return to, the renderer's own stays current.
  ImGui::SetCurrentContext(previous ? previous : s.imgui);
}

OffscreenRenderer::~OffscreenRenderer() { release(); }

// Order matters: the backend and the GL objects are deleted while their GL context is still
// current, and the context goes last.
void OffscreenRenderer::release() {
  auto& s = *state_;
  if (s.backend) {
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(s.imgui);
    ImGui_ImplOpenGL3_Shutdown();
    ImGui::SetCurrentContext(previous);
  }
  if (s.framebuffer) glDeleteFramebuffers(1, &s.framebuffer);
  if (s.colour) glDeleteRenderbuffers(1, &s.colour);
  // The display itself stays initialised for the process: EGL hands back the
  // same one next time, and terminating it would unload the driver.
  if (s.display != EGL_NO_DISPLAY) {
    // A context that is still current would only be marked for deletion, so it is unbound first.
    eglMakeCurrent(s.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    if (s.context != EGL_NO_CONTEXT) eglDestroyContext(s.display, s.context);
  }
  s = State{};
}

void OffscreenRenderer::writePng(const std::string& file, int width, int height) {
  auto& s = *state_;
  ImGuiContext* previous = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(s.imgui);
  glBindFramebuffer(GL_FRAMEBUFFER, s.framebuffer);
  if (width != s.width || height != s.height) {  // a longer page than the last picture's
    s.width = width;
    s.height = height;
    // New storage for the same renderbuffer: it stays attached, so the framebuffer needs no
    // rebuilding. A smaller size takes this path too.
    glBindRenderbuffer(GL_RENDERBUFFER, s.colour);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, s.width, s.height);
  }
  glViewport(0, 0, s.width, s.height);
  glClearColor(0.10f, 0.10f, 0.12f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_NewFrame();
  if (ImDrawData* drawn = ImGui::GetDrawData()) ImGui_ImplOpenGL3_RenderDrawData(drawn);  // none before a first frame
  glFinish();

  // The result is held until the caller's ImGui context is back, so a failed write does not leave
  // the wrong one current.
  const bool written = writeFramebufferPng(file, s.width, s.height);
  ImGui::SetCurrentContext(previous);
  if (!written) throw std::runtime_error("cannot write screenshot '" + file + "'");
}

// Reads whichever framebuffer is bound, so the caller binds it and has its GL context current.
bool writeFramebufferPng(const std::string& file, int width, int height) {
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  // GL's rows run bottom-up; the file's top-down.
  const int stride = width * 4;
  // The writer starts at the last row and steps backwards. For 4 by 3 pixels the stride is 16 and
  // lastRow 32, so rows are taken from offsets 32, 16 and 0. The cast makes the product wider than
  // int on 64-bit systems.
  const auto lastRow = static_cast<std::ptrdiff_t>(height - 1) * stride;
  return stbi_write_png(file.c_str(), width, height, 4, pixels.data() + lastRow, -stride) != 0;
}

}  // namespace sandbox
