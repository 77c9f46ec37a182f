#include "settings_host.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>
#include <utility>

#include "offscreen_renderer.h"

namespace sandbox {

namespace {

constexpr int kEnterKey = 13;  // our index for Enter in io.KeysDown

constexpr float kGrabPadding = 2.0f;  // Dear ImGui's slider grab inset

// Finding a widget: the sweep runs down a column just inside the window's
// padding, where every widget of a page starts, in steps finer than the
// smallest widget (a checkbox is 19 pixels tall); each edge is then narrowed
// by halving, 14 times, to well under a pixel of a 484-pixel window.
constexpr float kSweepInset = 3.0f;
constexpr float kSweepStep = 2.0f;
constexpr int kEdgeHalvings = 14;

ImGuiWindow* findWindow(const std::string& title) { return ImGui::FindWindowByName(title.c_str()); }

// Reads back the text a draw list shows, from its glyph quads: each glyph of
// the font atlas has its own texture corner, so the quads name their
// characters. Gaps wider than half a space become spaces; lines break where
// the pen moves down, each line with the pen's height.
std::vector<SettingsHost::TextRow> readRows(const ImDrawList& list, const ImFont& font, const ImVec4* clip) {
  std::map<std::pair<float, float>, const ImFontGlyph*> byCorner;
  for (const auto& g : font.Glyphs)
    if (g.Visible) byCorner[{g.U0, g.V0}] = &g;
  const ImFontGlyph* space = font.FindGlyphNoFallback(' ');
  const float spaceAdvance = space ? space->AdvanceX : font.FallbackAdvanceX;

  struct Placed {
    float x, y;
    const ImFontGlyph* glyph;
  };
  std::vector<Placed> placed;
  const auto& vtx = list.VtxBuffer;
  for (int i = 0; i + 3 < vtx.Size;) {
    auto it = byCorner.find({vtx[i].uv.x, vtx[i].uv.y});
    if (it != byCorner.end() && vtx[i + 2].uv.x == it->second->U1 && vtx[i + 2].uv.y == it->second->V1) {
      const float x = vtx[i].pos.x - it->second->X0, y = vtx[i].pos.y - it->second->Y0;
      if (!clip || (x >= clip->x && x < clip->z && y >= clip->y && y < clip->w)) placed.push_back({x, y, it->second});
      i += 4;
    } else {
      ++i;
    }
  }

  std::vector<SettingsHost::TextRow> rows;
  for (std::size_t i = 0; i < placed.size(); ++i) {
    const auto& p = placed[i];
    if (i == 0 || p.y != placed[i - 1].y) {
      rows.push_back({p.y, {}});
    } else {
      const auto& prev = placed[i - 1];
      const float gap = p.x - (prev.x + prev.glyph->AdvanceX);
      for (int n = static_cast<int>(std::lround(gap / spaceAdvance)); n > 0; --n) rows.back().text += ' ';
    }
    rows.back().text += static_cast<char>(p.glyph->Codepoint);  // the default font is ASCII
  }
  return rows;
}

std::string readText(const ImDrawList& list, const ImFont& font, const ImVec4* clip) {
  std::string out;
  for (const auto& row : readRows(list, font, clip)) {
    if (!out.empty()) out += '\n';
    out += row.text;
  }
  return out;
}

}  // namespace

// [SECTION] Context and frames

SettingsHost::SettingsHost() {
  ImGuiContext* previous = ImGui::GetCurrentContext();
  ctx_ = ImGui::CreateContext();
  ImGui::SetCurrentContext(ctx_);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.DisplaySize = ImVec2(static_cast<float>(kWidth), static_cast<float>(kHeight));
  io.DeltaTime = 1.0f / 60.0f;  // a 60 Hz display: tooltips and double-clicks time out as at the host
  io.KeyMap[ImGuiKey_Enter] = kEnterKey;
  ImGui::StyleColorsDark();
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  io.Fonts->SetTexID(nullptr);
  ImGui::SetCurrentContext(previous ? previous : ctx_);
}

SettingsHost::~SettingsHost() {
  offscreen_.reset();  // its GL backend lives in the context
  ImGui::DestroyContext(ctx_);
}

void SettingsHost::startOffscreen() {
  if (!offscreen_) offscreen_.reset(new OffscreenRenderer(ctx_, kWidth, kHeight));
}

void SettingsHost::writePng(const std::string& file) {
  startOffscreen();
  offscreen_->writePng(file);
}

void SettingsHost::attach(Quarlen::Plugin::PluginSettingsWindow* page) {
  page_ = page;
  located_.clear();
  if (!page_) return;
  inPage("the settings page's GetSettingsName", [&] { title_ = page_->GetSettingsName(); });
  inPage("the settings page's SetGuiContext", [&] { page_->SetGuiContext(reinterpret_cast<std::uintptr_t>(ctx_)); });
}

void SettingsHost::inPage(const char* what, const std::function<void()>& call) {
  struct Back {
    const TextSink& sink;
    ~Back() {
      if (sink) sink({});
    }
  };
  if (entrySink_) entrySink_(what);
  const Back back{entrySink_};
  try {
    call();
  } catch (...) {
    if (faultSink_) faultSink_();
    throw;
  }
}

void SettingsHost::frame() {
  ImGui::SetCurrentContext(ctx_);
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = ImVec2(input_.mouseX, input_.mouseY);
  io.MouseDown[0] = input_.mouseDown;
  io.KeyCtrl = input_.ctrl;
  // The key map's own index: the live window's platform backend maps Enter elsewhere.
  io.KeysDown[io.KeyMap[ImGuiKey_Enter]] = input_.enter;
  if (!input_.text.empty()) io.AddInputCharactersUTF8(input_.text.c_str());
  input_.text.clear();
  input_.enter = false;

  ImGui::NewFrame();
  drawWindow();
  ImGui::Render();
}

void SettingsHost::drawWindow() {
  ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
  ImGui::SetNextWindowSize(ImVec2(static_cast<float>(kWidth), static_cast<float>(kHeight)));
  const ImGuiWindowFlags flags = ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse |
                                 ImGuiWindowFlags_NoSavedSettings;
  ImGui::Begin(title_.empty() ? "Settings" : title_.c_str(), nullptr, flags);
  if (page_) inPage("the settings page's DrawSettings", [&] { page_->DrawSettings(); });
  ImGui::End();
}

void SettingsHost::idleFrame() {
  input_ = Input{};
  hovering_ = false;
  frame();
}

// [SECTION] Finding widgets

unsigned SettingsHost::idOf(std::string_view label) const {
  ImGuiWindow* window = findWindow(title_);
  return window ? ImHashStr(label.data(), label.size(), window->ID) : 0;
}

void SettingsHost::moveTo(float x, float y) {
  hovering_ = false;
  input_.mouseX = x;
  input_.mouseY = y;
}

void SettingsHost::moveToCentre(const Rect& r) { moveTo((r.x0 + r.x1) * 0.5f, (r.y0 + r.y1) * 0.5f); }

bool SettingsHost::hoveredAt(unsigned id, float x, float y) {
  moveTo(x, y);
  frame();
  return ctx_->HoveredId == id;
}

// Sweeps the mouse down the window to find the widget, then narrows in on
// each edge of the area where it reports hover. Found once per label.
std::optional<SettingsHost::Rect> SettingsHost::locate(std::string_view label) {
  for (const auto& [name, rect] : located_)
    if (name == label) return rect;
  if (!page_) return std::nullopt;
  idleFrame();
  ImGui::SetCurrentContext(ctx_);
  ImGuiWindow* window = findWindow(title_);
  if (!window) return std::nullopt;
  const unsigned id = idOf(label);
  const float left = window->Pos.x, right = window->Pos.x + window->Size.x;
  const float top = window->Pos.y + window->TitleBarHeight(), bottom = window->Pos.y + window->Size.y;
  const float x = left + window->WindowPadding.x + kSweepInset;

  std::optional<float> hit;
  for (float y = top; y < bottom && !hit; y += kSweepStep)
    if (hoveredAt(id, x, y)) hit = y;
  const Input away{};
  if (!hit) {
    moveTo(away.mouseX, away.mouseY);
    return std::nullopt;
  }
  // Each search keeps `in` on the widget and `out` off it.
  auto edge = [&](float in, float out, bool horizontal) {
    for (int i = 0; i < kEdgeHalvings; ++i) {
      const float mid = (in + out) * 0.5f;
      if (horizontal ? hoveredAt(id, mid, *hit) : hoveredAt(id, x, mid))
        in = mid;
      else
        out = mid;
    }
    return std::round((in + out) * 0.5f);
  };
  Rect r{};
  r.x0 = edge(x, left - 1.0f, true);
  r.x1 = edge(x, right + 1.0f, true);
  r.y0 = edge(*hit, top - 1.0f, false);
  r.y1 = edge(*hit, bottom + 1.0f, false);
  moveTo(away.mouseX, away.mouseY);
  located_.emplace_back(std::string(label), r);
  return r;
}

// [SECTION] Synthetic input

bool SettingsHost::click(std::string_view label) {
  auto r = locate(label);
  if (!r) return false;
  moveToCentre(*r);
  frame();
  input_.mouseDown = true;
  frame();
  input_.mouseDown = false;
  frame();
  return true;
}

bool SettingsHost::drag(std::string_view label, std::span<const float> values, float dragMin, float dragMax,
                        bool release) {
  auto r = locate(label);
  if (!r || values.empty()) return false;
  // Where Dear ImGui's linear slider puts a value: the grab's centre runs
  // from one inset end of the frame to the other.
  const float grab = ImMin(ImGui::GetStyle().GrabMinSize, (r->x1 - r->x0) - 2.0f * kGrabPadding);
  const float usable = (r->x1 - r->x0) - 2.0f * kGrabPadding - grab;
  const float start = r->x0 + kGrabPadding + grab * 0.5f;
  const float y = (r->y0 + r->y1) * 0.5f;
  auto xFor = [&](float v) { return start + (v - dragMin) / (dragMax - dragMin) * usable; };

  moveTo(xFor(values[0]), y);
  frame();
  input_.mouseDown = true;
  frame();
  for (std::size_t i = 1; i < values.size(); ++i) {
    moveTo(xFor(values[i]), y);
    frame();
  }
  if (release) {
    input_.mouseDown = false;
    frame();
  }
  return true;
}

bool SettingsHost::type(std::string_view label, std::string_view text) {
  auto r = locate(label);
  if (!r) return false;
  moveToCentre(*r);
  frame();
  input_.ctrl = true;
  input_.mouseDown = true;
  frame();  // Ctrl+click opens the text entry with everything selected
  input_.ctrl = false;
  input_.mouseDown = false;
  frame();
  input_.text = std::string(text);
  frame();
  input_.enter = true;
  frame();
  return true;
}

std::optional<std::string> SettingsHost::hover(std::string_view label) {
  auto r = locate(label);
  if (!r) return std::nullopt;
  moveToCentre(*r);
  frame();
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

std::vector<SettingsHost::Widget> SettingsHost::widgets() {
  std::vector<Widget> out;
  if (!page_) return out;
  idleFrame();
  ImGui::SetCurrentContext(ctx_);
  ImGuiWindow* window = findWindow(title_);
  if (!window) return out;
  // Texts drawn apart (a slider's value and its label) are two candidates.
  std::vector<std::string> candidates;
  std::istringstream lines(readText(*window->DrawList, *ImGui::GetFont(), nullptr));
  for (std::string line; std::getline(lines, line);) {
    std::size_t at = 0;
    while (at < line.size()) {
      std::size_t gap = line.find("  ", at);
      if (gap == std::string::npos) gap = line.size();
      std::string piece = line.substr(at, gap - at);
      while (!piece.empty() && piece.front() == ' ') piece.erase(0, 1);
      if (!piece.empty()) candidates.push_back(piece);
      at = line.find_first_not_of(' ', gap);
      if (at == std::string::npos) break;
    }
  }
  for (const auto& label : candidates) {
    if (!locate(label)) continue;
    const std::string inside = textInside(label).value_or("");
    char* end = nullptr;
    std::strtod(inside.c_str(), &end);
    out.push_back({label, !inside.empty() && end == inside.c_str() + inside.size()});
  }
  return out;
}

// [SECTION] Reading back what is shown

std::string SettingsHost::tooltip() const {
  ImGui::SetCurrentContext(ctx_);
  for (ImGuiWindow* window : ctx_->Windows)
    if ((window->Flags & ImGuiWindowFlags_Tooltip) && window->Active)
      return readText(*window->DrawList, *ImGui::GetFont(), nullptr);
  return {};
}

std::vector<SettingsHost::TextRow> SettingsHost::pageRows() {
  if (!page_) return {};
  idleFrame();
  ImGuiWindow* window = findWindow(title_);
  if (!window) return {};
  const ImVec4 page(window->Pos.x, window->Pos.y + window->TitleBarHeight(), window->Pos.x + window->Size.x,
                    window->Pos.y + window->Size.y);
  return readRows(*window->DrawList, *ImGui::GetFont(), &page);
}

// A checkbox's mark is the only thing drawn in the check-mark colour, inside
// the square box at the widget's left end.
std::optional<bool> SettingsHost::checked(std::string_view label) {
  auto r = locate(label);
  if (!r) return std::nullopt;
  idleFrame();
  ImGuiWindow* window = findWindow(title_);
  const ImU32 mark = ImGui::GetColorU32(ImGuiCol_CheckMark);
  const float side = r->y1 - r->y0;
  for (const auto& v : window->DrawList->VtxBuffer)
    if (v.col == mark && v.pos.x >= r->x0 && v.pos.x <= r->x0 + side && v.pos.y >= r->y0 && v.pos.y <= r->y1)
      return true;
  return false;
}

std::optional<std::string> SettingsHost::textInside(std::string_view label) {
  auto r = locate(label);
  if (!r) return std::nullopt;
  frame();
  ImGuiWindow* window = findWindow(title_);
  const ImVec4 clip(r->x0, r->y0, r->x1, r->y1);
  return readText(*window->DrawList, *ImGui::GetFont(), &clip);
}

}  // namespace sandbox
