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

#include "base/keys.h"
#include "base/text_sink.h"
#include "gui/page_scene.h"
#include "quarlen/plugin.h"

struct ImGuiContext;

namespace sandbox {

class OffscreenRenderer;
struct WidgetName;

// "#ff8800" or "#ff880080" read as its channels, 0 to 255 each; nothing for
// any other text.
std::optional<std::vector<int>> colourChannels(std::string_view text);

class SettingsHost {
 public:
  // 484 wide gives the default item width of 314 pixels: a slider whose grab
  // travels 300 pixels, so a 0 to 100 slider lands on every third of a unit
  // (Dear ImGui floors the mouse position to whole pixels). The headless
  // window is at least 120 tall and grows with a longer page; the live
  // window keeps 120 and scrolls.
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
  // a real mouse and keyboard. `text` is consumed by one frame.
  struct Input {
    float mouseX = -1.0e6f, mouseY = -1.0e6f;  // far off every window: no hover
    bool mouseDown = false;
    bool ctrl = false, shift = false;
    std::optional<Key> key;  // held down
    std::string text;
  };
  Input& input() { return input_; }

  // One frame: the headless settings window, as tall as the page drawn in
  // it, rendered to draw data.
  void frame();
  // One frame with the mouse away and no button or key down.
  void idleFrame();
  // Only the settings window, inside a frame someone else runs (the live
  // window, whose platform backend feeds real input): 120 tall, scrolling.
  void drawWindow();
  // The headless window's height now, and the page's draws so far.
  int height() const { return height_; }
  long pageDraws() const { return pageDraws_; }

  using Rect = Box;
  // The widget a script names: by its visible label, by its whole label
  // ("Apply##2") where the visible one is ambiguous, or by a path through
  // the ids it lies under ("Count/+", "Advanced/Gain"). Says in `problem`
  // why none is found. With `probe` false, a label that only one widget
  // shows is taken without a frame.
  std::optional<PageWidget> find(std::string_view name, std::string* problem = nullptr, bool probe = true);

  // Synthetic use of a widget found by its label. Each returns false when
  // the page has no such widget (`problem` says why).
  bool click(std::string_view label, std::string* problem = nullptr);
  // Presses on the slider at the first value, drags through the others, one
  // frame each, and releases, on a slider known to run from min to max.
  // With `release` false the button stays down, so the last frame is the one
  // that made the last change.
  bool drag(std::string_view label, std::span<const float> values, float min = 0.0f, float max = 100.0f,
            bool release = true);
  // Drags a slider or a drag widget to `target`, in its own range and
  // units, reading the value it shows after each move, as a person would;
  // false when it cannot get there, with `shortOf` filled: the caller words
  // it, as the command that asked.
  struct DragShort {
    bool found = false;             // the label names a widget; else `problem` may say why not
    std::string problem;            // as click() says it
    std::optional<double> reached;  // found: the value it stopped at; nothing: it shows no number
  };
  bool dragTo(std::string_view label, double target, DragShort& shortOf);
  // Into a slider's or a drag's text entry or a text or number field:
  // Ctrl+click, Ctrl+A, types `text`, then Enter, which ends the entry as a
  // person's does (a field that submits on Enter fires).
  bool type(std::string_view label, std::string_view text, std::string* problem = nullptr);
  // A key pressed and let go, to whatever has the keyboard: two frames.
  void pressKey(KeyPress key);
  // Picks an item of a combo (opened first) or a list box.
  bool select(std::string_view label, std::string_view item, std::string* problem = nullptr);
  // Rests the mouse on the widget; the tooltip shown once it has appeared
  // (a new tooltip takes one frame to size itself).
  std::optional<std::string> hover(std::string_view label, std::string* problem = nullptr);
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
  using TextRow = sandbox::TextRow;
  std::vector<TextRow> pageRows();
  // Whether a checkbox shows its mark, in a frame without input.
  std::optional<bool> checked(std::string_view label);

  // The page's widgets that show a label, as it stands at rest, in the
  // order a place counts them, each with the name a refusal proposes for it.
  struct Widget {
    std::string name;
    WidgetKind kind;
  };
  std::vector<Widget> widgets();

  // Where a widget takes the mouse, in window pixels; the mouse then leaves
  // the page.
  std::optional<Rect> locate(std::string_view label);

  ImGuiContext* context() const { return ctx_; }

  // Which draw of its own the host makes while the page draws now: "check"
  // (the check of a script's ui lines before the run), "probe" (a frame
  // that finds a widget or an item), "picture" (the end picture); null in
  // the draws a script line asks for and outside DrawSettings.
  const char* ownDraw() const { return inDraw_ ? own_ : nullptr; }
  // Marks the page's draws within its scope as the host's own, `what`; an
  // outer mark stays (a check's probes are the check's).
  class OwnDraws {
   public:
    OwnDraws(SettingsHost& host, const char* what) : host_(host), outer_(host.own_) {
      if (!outer_) host_.own_ = what;
    }
    ~OwnDraws() { host_.own_ = outer_; }
    OwnDraws(const OwnDraws&) = delete;
    OwnDraws& operator=(const OwnDraws&) = delete;

   private:
    SettingsHost& host_;
    const char* outer_;
  };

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
  struct Hovered {
    unsigned id;
    unsigned windowSeed;
    bool mainWindow;
  };
  Hovered probe(float x, float y);
  std::vector<const PageWidget*> pick(const std::vector<const PageWidget*>& candidates,
                                      const std::vector<std::string>& path, std::string_view leaf, const Scene& at);
  Scene scene();
  std::optional<PageWidget> selectable(const WidgetName& parsed, const Scene& at);
  void moveTo(float x, float y);
  void press();
  void release();
  void enter(float x, float y, const std::string& text, bool selected);
  bool typeColour(const PageWidget& w, const std::vector<int>& channels, std::string* problem);
  void drawPage(float height, bool fit);
  void inPage(const char* what, const std::function<void()>& call);

  ImGuiContext* ctx_ = nullptr;
  std::unique_ptr<OffscreenRenderer> offscreen_;  // ended before ctx_
  Quarlen::Plugin::PluginSettingsWindow* page_ = nullptr;
  bool hovering_ = false;
  const PageWidget* lastProbed_ = nullptr;  // the candidate the mouse was last put on, in find
  bool lastIdle_ = false;                   // the last frame had the mouse away: its scene is the page at rest
  std::optional<Key> heldKey_;              // down in the last frame
  int height_ = kHeight;
  bool resized_ = false;  // the last frame changed height_
  long pageDraws_ = 0;
  const char* own_ = nullptr;  // OwnDraws
  bool inDraw_ = false;        // inside DrawSettings
  std::string title_;
  Input input_;
  TextSink entrySink_;
  std::function<void()> faultSink_;
};

}  // namespace sandbox
