// The settings host's synthetic use of a page: each action finds its widget
// (settings_host.cpp), whose finding frame has the mouse on it already, and
// then plays the frames a person's mouse would.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <utility>

#include "base/exit_status.h"
#include "gui/imgui_version.h"
#include "gui/settings_host.h"

namespace sandbox {

namespace {

constexpr float kGrabPadding = 2.0f;  // Dear ImGui's slider grab inset
constexpr int kMostDragMoves = 12;

std::string textIn(const Box& box) {
  std::string out;
  const ImDrawData* data = ImGui::GetDrawData();
  for (int l = 0; data && l < data->CmdListsCount; ++l)
    for (const auto& row : readRows(*data->CmdLists[l], &box)) out += (out.empty() ? "" : " ") + row.text;
  return out;
}

// The first number a widget shows ("3.000", "3 s", "x: 3") and the step of
// its last digit.
struct Shown {
  double value, step;
};
std::optional<Shown> shownNumber(const std::string& text) {
  for (std::size_t at = text.find_first_of("+-0123456789."); at != std::string::npos;
       at = text.find_first_of("+-0123456789.", at + 1)) {
    const char* begin = text.c_str() + at;
    char* end = nullptr;
    const double v = std::strtod(begin, &end);
    if (end == begin) continue;
    const void* dot = std::memchr(begin, '.', static_cast<std::size_t>(end - begin));
    const long decimals = dot ? end - static_cast<const char*>(dot) - 1 : 0;
    return Shown{v, std::pow(10.0, -static_cast<double>(decimals))};
  }
  return std::nullopt;
}

// An end of a range estimated within a thousandth of a round number is that
// number: the grab's position is a float's worth of exact.
double roundish(double v) {
  if (v == 0) return 0;
  const double unit = std::pow(10.0, std::floor(std::log10(std::fabs(v))) - 2);
  const double r = std::round(v / unit) * unit;
  return std::fabs(r - v) <= std::fabs(v) * 1e-3 ? r : v;
}

}  // namespace

void SettingsHost::press() {
  input_.mouseDown = true;
  frame();
}

void SettingsHost::release() {
  input_.mouseDown = false;
  input_.ctrl = false;
  frame();
}

void SettingsHost::pressKey(KeyPress key) {
  input_.ctrl = key.ctrl;
  input_.shift = key.shift;
  input_.key = key.key;
  frame();
  input_.ctrl = input_.shift = false;
  input_.key.reset();
  frame();
}

bool SettingsHost::click(std::string_view label, std::string* problem) {
  if (!find(label, problem)) return false;
  press();
  release();
  return true;
}

bool SettingsHost::drag(std::string_view label, std::span<const float> values, float dragMin, float dragMax,
                        bool letGo) {
  auto w = find(label);
  if (!w || values.empty()) return false;
  // Where Dear ImGui's linear slider puts a value: the grab's centre runs
  // from one inset end of the frame to the other.
  const Box& r = w->frame;
  const float grab = ImMin(ImGui::GetStyle().GrabMinSize, (r.x1 - r.x0) - 2.0f * kGrabPadding);
  const float usable = (r.x1 - r.x0) - 2.0f * kGrabPadding - grab;
  const float start = r.x0 + kGrabPadding + grab * 0.5f;
  auto xFor = [&](float v) { return start + (v - dragMin) / (dragMax - dragMin) * usable; };

  moveTo(xFor(values[0]), r.cy());
  frame();
  press();
  for (std::size_t i = 1; i < values.size(); ++i) {
    moveTo(xFor(values[i]), r.cy());
    frame();
  }
  if (letGo) release();
  return true;
}

namespace {

long pixelOf(double x) { return static_cast<long>(std::floor(x)); }

// Homing in on a value with the button held: secant steps from the last two
// points, a pixel at a time where the step falls within one, never to a pixel
// tried before. `seen` gets the value shown at each pixel tried.
struct Homing {
  double target, step;
  double lo, hi;  // where the mouse may go
  std::function<std::optional<double>(double)> moveAndRead;
  bool reached(double v) const { return std::fabs(v - target) <= step * 0.5 + 1e-9; }
};
double homeIn(const Homing& h, double fromX, double fromV, double x, std::map<long, double>& seen) {
  for (auto now = h.moveAndRead(x); now; now = h.moveAndRead(x)) {
    seen[pixelOf(x)] = *now;
    if (h.reached(*now) || seen.size() > static_cast<std::size_t>(kMostDragMoves)) break;
    const double dv = *now - fromV;
    double next = dv != 0 ? x + (h.target - *now) * (x - fromX) / dv : x + (h.target > *now ? 1 : -1);
    if (pixelOf(next) == pixelOf(x)) {
      const bool rising = dv == 0 || (dv > 0) == (x > fromX);
      next = x + ((h.target > *now) == rising ? 1.0 : -1.0);
    }
    next = std::clamp(next, h.lo, h.hi);
    if (seen.count(pixelOf(next))) break;
    fromX = x, fromV = *now, x = static_cast<double>(pixelOf(next)) + 0.5;
  }
  return x;
}

// Where the drag starts from and first presses or moves: a slider's range
// estimated from where its grab stands for the value it shows, and the mouse
// pressed there; a drag pressed where it is, at its default speed of a unit
// a pixel.
std::pair<double, double> firstPress(const PageWidget& w, double shown, double target) {
  const Box& f = w.frame;
  if (!w.grab) return {f.cx(), f.cx() + (target - shown)};
  const float grab = w.grab->x1 - w.grab->x0;
  const float usable = (f.x1 - f.x0) - 2.0f * kGrabPadding - grab;
  const float start = f.x0 + kGrabPadding + grab * 0.5f;
  const double r0 = (w.grab->cx() - start) / usable;
  double vmin = 0, vmax = 100;
  if (r0 > 0.001 && shown != 0) vmax = roundish(shown / r0);
  if (r0 <= 0.001) vmin = shown, vmax = shown + 100;
  return {w.grab->cx(), start + (target - vmin) / (vmax - vmin) * usable};
}

}  // namespace

bool SettingsHost::dragTo(std::string_view label, double target, DragShort& shortOf) {
  auto w = find(label, &shortOf.problem);
  if (!w) return false;
  shortOf.found = true;
  const Box f = w->frame;
  auto stopped = [&](std::optional<double> at) {
    shortOf.reached = at;
    return false;
  };
  const auto first = shownNumber(textIn(f));
  if (!first) return stopped(std::nullopt);
  const float y = f.cy();
  Homing h{target, first->step, f.x0 + 1.0, f.x1 - 1.0, [&](double x) {
             moveTo(static_cast<float>(x), y);
             frame();
             const auto shown = shownNumber(textIn(f));
             return shown ? std::optional<double>(shown->value) : std::nullopt;
           }};
  const auto [fromX, startX] = firstPress(*w, first->value, target);
  double x = startX;
  if (w->grab) {
    x = std::clamp(x, h.lo, h.hi);
    moveTo(static_cast<float>(x), y);
    frame();
  } else {
    h.lo = -1.0e5, h.hi = 1.0e5;
  }
  press();
  std::map<long, double> seen;  // pixel -> value shown there
  auto read = h.moveAndRead;
  if (w->grab)
    h.moveAndRead = [&, first = true](double at) mutable {
      if (!first) return read(at);
      first = false;  // the press frame has shown it
      const auto shown = shownNumber(textIn(f));
      return shown ? std::optional<double>(shown->value) : std::nullopt;
    };
  x = homeIn(h, fromX, first->value, x, seen);
  if (seen.empty()) {
    release();
    return stopped(std::nullopt);
  }
  // The nearest a mouse came: back to that pixel if the last move passed it.
  long best = pixelOf(x);
  for (const auto& [px, v] : seen)
    if (!seen.count(best) || std::fabs(v - target) < std::fabs(seen[best] - target)) best = px;
  if (best != pixelOf(x)) read(static_cast<double>(best) + 0.5);
  release();
  const bool atEnd = w->grab && (best <= pixelOf(h.lo) || best >= pixelOf(h.hi));
  if (!atEnd || h.reached(seen[best])) return true;
  return stopped(seen[best]);
}

std::optional<std::vector<int>> colourChannels(std::string_view text) {
  if ((text.size() != 7 && text.size() != 9) || text[0] != '#') return std::nullopt;
  std::vector<int> out;
  for (std::size_t at = 1; at < text.size(); at += 2) {
    const std::string pair(text.substr(at, 2));
    if (pair.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return std::nullopt;
    out.push_back(static_cast<int>(std::strtol(pair.c_str(), nullptr, 16)));
  }
  return out;
}

// Ctrl+click opens a slider's or a drag's text entry with its text
// `selected`; Ctrl+A selects a field's, which a click alone leaves as it was.
void SettingsHost::enter(float x, float y, const std::string& text, bool selected) {
  moveTo(x, y);
  input_.ctrl = true;
  press();
  release();
  if (!selected) pressKey(KeyPress{Key::A, true});
  input_.text = text;
  frame();
  pressKey(KeyPress{Key::Enter});
}

bool SettingsHost::type(std::string_view label, std::string_view text, std::string* problem) {
  const auto w = find(label, problem);
  if (!w) return false;
  if (w->kind == WidgetKind::Colour) {
    const auto channels = colourChannels(text);
    if (!channels) SANDBOX_INTERNAL_ERROR("a colour the check let through: " + std::string(text));
    return typeColour(*w, *channels, problem);
  }
  enter(input_.mouseX, input_.mouseY, std::string(text), w->grab.has_value());
  return true;
}

// A colour editor is typed into channel by channel, each as its field shows
// it (0 to 255, or 0 to 1 where it shows decimals), or as one hex text.
bool SettingsHost::typeColour(const PageWidget& w, const std::vector<int>& channels, std::string* problem) {
  const std::vector<TextPiece>& fields = w.inside;
  if (fields.size() == 1 && fields.front().text.rfind('#', 0) == 0) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%02X%02X%02X", channels[0], channels[1], channels[2]);
    std::string text = hex;
    if (channels.size() == 4 && fields.front().text.size() == 9) {
      std::snprintf(hex, sizeof hex, "%02X", channels[3]);
      text += hex;
    }
    enter(fields.front().box.cx(), fields.front().box.cy(), text, false);
    return true;
  }
  if (channels.size() > fields.size() || fields.size() < 3) {
    if (problem)
      *problem = "the colour editor '" + w.label + "' has " + std::to_string(fields.size()) + " channels: #rrggbb" +
                 (fields.size() >= 4 ? "aa" : "");
    return false;
  }
  for (std::size_t i = 0; i < channels.size(); ++i) {
    const TextPiece& f = fields[i];
    char text[32];
    if (f.text.find('.') != std::string::npos)
      std::snprintf(text, sizeof text, "%.6f", channels[i] / 255.0);
    else
      std::snprintf(text, sizeof text, "%d", channels[i]);
    enter(f.box.cx(), f.box.cy(), text, true);
  }
  return true;
}

bool SettingsHost::select(std::string_view label, std::string_view item, std::string* problem) {
  auto w = find(label, problem);
  if (!w) return false;
  const std::string visible = visiblePart(item);
  std::vector<TextPiece> items;
  if (w->kind == WidgetKind::Combo) {
    press();
    release();
    frame();  // the list opens in the frame after the click, sized in that one
    for (const auto& t : readScene(*ImGui::GetDrawData()).texts)
      if (t.text == visible && !w->frame.contains(t.box.cx(), t.box.cy())) items.push_back(t);
  } else {
    for (const auto& t : w->inside)
      if (t.text == visible) items.push_back(t);
  }
  const bool exact = visible.size() != item.size();
  for (const auto& t : items) {
    const Hovered h = probe(t.box.cx(), t.box.cy());
    if (h.id == 0 || (exact && h.id != ImHashStr(item.data(), item.size(), h.windowSeed))) continue;
    press();
    release();
    return true;
  }
  if (w->kind == WidgetKind::Combo) {
    moveTo(static_cast<float>(kWidth) * 0.5f, ImGui::GetFrameHeight() * 0.5f);  // closes the list unpicked
    press();
    release();
  }
  if (problem) *problem = "'" + std::string(label) + "' has no item '" + std::string(item) + "' to pick";
  return false;
}

std::optional<std::string> SettingsHost::hover(std::string_view label, std::string* problem) {
  if (!find(label, problem)) return std::nullopt;
  frame();
  hovering_ = true;
  return tooltip();
}

void SettingsHost::leaveUnlessHovering() {
  if (hovering_) return;
  const Input away{};
  moveTo(away.mouseX, away.mouseY);
  input_.mouseDown = false;
}

}  // namespace sandbox
