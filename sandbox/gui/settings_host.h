// The host's settings window, headless: the sandbox's own copy of Dear ImGui
// owns the context, draws a plugin's page in it and feeds it synthetic mouse
// and keyboard input, the way a user at the real host would.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarlen/plugin.h"
#include "text_sink.h"

struct ImGuiContext;

namespace sandbox {

class OffscreenRenderer;

class SettingsHost {
 public:
  // 484 wide gives the default item width of 314 pixels: a slider whose grab
  // travels 300 pixels, so a 0 to 100 slider lands on every third of a unit
  // (Dear ImGui floors the mouse position to whole pixels).
  static constexpr int kWidth = 484;
  static constexpr int kHeight = 120;

  SettingsHost();
  ~SettingsHost();
  SettingsHost(const SettingsHost&) = delete;
  SettingsHost& operator=(const SettingsHost&) = delete;

  // Hands the page this host's context; the window takes its title from the
  // page's name. Null detaches. The page belongs to the module: the caller
  // detaches it before the module lets it go (MatchRunner does at every
  // unload), and unloads the module before the host and its context go.
  void attach(Quarlen::Plugin::PluginSettingsWindow* page);
  bool attached() const { return page_ != nullptr; }
  const std::string& title() const { return title_; }

  // Input as it stands during the next frame, kept from frame to frame like
  // a real mouse and keyboard. `text` and `enter` are consumed by one frame.
  struct Input {
    float mouseX = -1.0e6f, mouseY = -1.0e6f;  // far off every window: no hover
    bool mouseDown = false;
    bool ctrl = false;
    std::string text;
    bool enter = false;
  };
  Input& input() { return input_; }

  // One frame: the settings window with the page in it, rendered to draw data.
  void frame();
  // One frame with the mouse away and no button or key down.
  void idleFrame();
  // Only the settings window, inside a frame someone else runs (the live
  // window, whose platform backend feeds real input).
  void drawWindow();

  // Synthetic use of a widget found by its label. Each returns false, having
  // drawn no frame with input, when the page has no such widget.
  bool click(std::string_view label);
  // Presses on the slider at the first value, drags through the others, one
  // frame each, and releases. The host cannot see a slider's range, so the
  // caller names it.
  // With `release` false the button stays down, so the last frame is the one
  // that made the last change.
  bool drag(std::string_view label, std::span<const float> values, float min = 0.0f, float max = 100.0f,
            bool release = true);
  // Ctrl+click into the slider's text entry, types `text`, presses Enter.
  bool type(std::string_view label, std::string_view text);
  // Rests the mouse on the widget; the tooltip shown once it has appeared
  // (a new tooltip takes one frame to size itself).
  std::optional<std::string> hover(std::string_view label);
  // The page as a player sees it once done with it: the mouse leaves the
  // page, unless the last use was a hover, whose tooltip is what was asked
  // for. Takes effect in the next frame.
  void leaveUnlessHovering();

  // Pictures of the window without a display. startOffscreen throws
  // std::runtime_error saying what is missing; writePng renders the last
  // frame and throws naming the file when it cannot be written.
  void startOffscreen();
  void writePng(const std::string& file);

  // What the last frame showed: the tooltip's text ("" when none), and the
  // text drawn inside a widget's frame (a slider's value box).
  std::string tooltip() const;
  std::optional<std::string> textInside(std::string_view label);
  // The page's text below the window's title bar, a row per line from the
  // top, each with the height its glyphs stand at.
  struct TextRow {
    float y;
    std::string text;
  };
  std::vector<TextRow> pageRows();
  // Whether a checkbox shows its mark, in a frame without input.
  std::optional<bool> checked(std::string_view label);

  // The page's widgets that take the mouse, found from the labels it draws:
  // each with whether it is a slider (its frame shows a number) or not.
  struct Widget {
    std::string label;
    bool slider;
  };
  std::vector<Widget> widgets();

  // Where a widget takes the mouse, in window pixels.
  struct Rect {
    float x0, y0, x1, y1;
  };
  std::optional<Rect> locate(std::string_view label);

  ImGuiContext* context() const { return ctx_; }

  // Called as the host calls into the page, with what it calls ("the
  // settings page's DrawSettings"), and with an empty text once it is back.
  // Kept until replaced: what it refers to must outlive the host's calls.
  void setEntrySink(TextSink sink) { entrySink_ = std::move(sink); }
  // Called inside the catch block of an exception that leaves the page's
  // code, before the entry sink hears it is back; it may end the process.
  // When it returns, the exception goes on. Kept until replaced, as the
  // entry sink.
  void setFaultSink(std::function<void()> sink) { faultSink_ = std::move(sink); }

 private:
  bool hoveredAt(unsigned id, float x, float y);
  void moveTo(float x, float y);
  void moveToCentre(const Rect& r);
  unsigned idOf(std::string_view label) const;
  void inPage(const char* what, const std::function<void()>& call);

  ImGuiContext* ctx_ = nullptr;
  std::unique_ptr<OffscreenRenderer> offscreen_;  // ended before ctx_
  Quarlen::Plugin::PluginSettingsWindow* page_ = nullptr;
  bool hovering_ = false;
  std::string title_;
  Input input_;
  std::vector<std::pair<std::string, Rect>> located_;
  TextSink entrySink_;
  std::function<void()> faultSink_;
};

}  // namespace sandbox
