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
#include <map>

#include "imgui_version.h"
#include "settings_host.h"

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

std::string visiblePart(std::string_view label) { return std::string(label.substr(0, label.find("##"))); }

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

// A click on the title bar ends a text entry as a click anywhere off it
// does, with no key.
void SettingsHost::endEntry() {
  moveTo(static_cast<float>(kWidth) * 0.5f, ImGui::GetFrameHeight() * 0.5f);
  press();
  release();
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

bool SettingsHost::dragTo(std::string_view label, double target, std::string* problem) {
  auto w = find(label, problem);
  if (!w) return false;
  const Box f = w->frame;
  const std::string name(label);
  const auto first = shownNumber(textIn(f));
  if (!first) {
    if (problem) *problem = "ui drag: '" + name + "' shows no number";
    return false;
  }
  const double step = first->step;
  const float y = f.cy(), lo = f.x0 + 1.0f, hi = f.x1 - 1.0f;
  // The first press: a slider's range estimated from where its grab stands
  // for the value it shows; a drag's default speed, a unit a pixel.
  double fromX = f.cx(), fromV = first->value, x = 0;
  if (w->grab) {
    const float grab = w->grab->x1 - w->grab->x0;
    const float usable = (f.x1 - f.x0) - 2.0f * kGrabPadding - grab;
    const float start = f.x0 + kGrabPadding + grab * 0.5f;
    const double r0 = (w->grab->cx() - start) / usable;
    double vmin = 0, vmax = 100;
    if (r0 > 0.001 && first->value != 0) vmax = roundish(first->value / r0);
    if (r0 <= 0.001) vmin = first->value, vmax = first->value + 100;
    fromX = w->grab->cx();
    x = std::clamp(static_cast<double>(start + (target - vmin) / (vmax - vmin) * usable), double{lo}, double{hi});
    moveTo(static_cast<float>(x), y);
    frame();
    press();
  } else {
    press();
    x = fromX + (target - fromV);
    moveTo(static_cast<float>(x), y);
    frame();
  }

  std::map<long, double> seen;  // pixel -> value shown there
  auto pixel = [](double px) { return static_cast<long>(std::floor(px)); };
  auto now = shownNumber(textIn(f));
  for (int i = 0; now && i < kMostDragMoves; ++i) {
    seen[pixel(x)] = now->value;
    if (std::fabs(now->value - target) <= step * 0.5 + 1e-9) break;
    const double dv = now->value - fromV;
    double next = dv != 0 ? x + (target - now->value) * (x - fromX) / dv : x + (target > now->value ? 1 : -1);
    if (pixel(next) == pixel(x)) {  // within a pixel: the next one the right way
      const bool rising = dv == 0 || (dv > 0) == (x > fromX);
      next = x + ((target > now->value) == rising ? 1.0 : -1.0);
    }
    if (w->grab) next = std::clamp(next, double{lo}, double{hi});
    if (seen.count(pixel(next))) break;
    fromX = x, fromV = now->value, x = pixel(next) + 0.5;
    moveTo(static_cast<float>(x), y);
    frame();
    now = shownNumber(textIn(f));
  }
  // The nearest a mouse came: back to that pixel if the last move passed it.
  long best = pixel(x);
  for (const auto& [px, v] : seen)
    if (std::fabs(v - target) < std::fabs(seen[best] - target)) best = px;
  if (best != pixel(x)) {
    moveTo(static_cast<float>(best) + 0.5f, y);
    frame();
  }
  release();
  const double got = seen[best];
  const bool atEnd = w->grab && (best <= pixel(lo) || best >= pixel(hi));
  if (atEnd && std::fabs(got - target) > step * 0.5 + 1e-9) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", got);
    if (problem)
      *problem = "ui drag takes '" + name + "' only as far as " + buf + ", as a mouse on the slider can; use ui type";
    return false;
  }
  return true;
}

bool SettingsHost::type(std::string_view label, std::string_view text, std::string* problem) {
  auto w = find(label, problem);
  if (!w) return false;
  if (w->grab || !imgui_version::doubleClickSelectsAll()) {
    input_.ctrl = true;  // Ctrl+click opens a slider's or a drag's text entry with everything selected
    press();
    release();
  } else {
    press();  // a double-click selects a field's whole text
    release();
    press();
    release();
  }
  if (!w->grab && !imgui_version::doubleClickSelectsAll()) {
    input_.selectAll = true;
    frame();
    input_.selectAll = false;
  }
  input_.text = std::string(text);
  frame();
  endEntry();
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
