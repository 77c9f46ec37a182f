#include "gui/settings_host.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "gui/imgui_version.h"
#include "gui/offscreen_renderer.h"
#include "gui/page_map.h"

namespace sandbox {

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
  ImGui::StyleColorsDark();
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  io.Fonts->SetTexID(nullptr);
  imgui_version::mapKeys(io);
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
  if (resized_) frame();  // the last frame was cut at the height before
  offscreen_->writePng(file, kWidth, height_);
}

void SettingsHost::attach(Quarlen::Plugin::PluginSettingsWindow* page) {
  page_ = page;
  lastIdle_ = false;
  height_ = kHeight;
  if (!page_) return;
  inPage("the settings page's GetSettingsName", [&] { title_ = page_->GetSettingsName(); });
  inPage("the settings page's SetGuiContext", [&] { page_->SetGuiContext(reinterpret_cast<std::uintptr_t>(ctx_)); });
}

void SettingsHost::inPage(const char* what, const std::function<void()>& call) {
  runEntered(entrySink_, faultSink_, what, call);
}

void SettingsHost::frame() {
  ImGui::SetCurrentContext(ctx_);
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(static_cast<float>(kWidth), static_cast<float>(height_));
  // The live window shares this context and leaves its own wall-clock delta
  // in it: after one slow live frame a typed value was lost. The page's own
  // frames keep the host display's 60 Hz.
  io.DeltaTime = 1.0f / 60.0f;
  imgui_version::feedMouse(io, input_.mouseX, input_.mouseY, input_.mouseDown, input_.ctrl, input_.shift);
  if (heldKey_ && heldKey_ != input_.key) imgui_version::feedKey(io, *heldKey_, false);
  if (input_.key) imgui_version::feedKey(io, *input_.key, true);
  heldKey_ = input_.key;
  if (!input_.text.empty()) io.AddInputCharactersUTF8(input_.text.c_str());
  const Input away{};
  lastIdle_ = input_.mouseX == away.mouseX && !input_.mouseDown && !input_.ctrl && !input_.shift && !input_.key &&
              input_.text.empty();
  input_.text.clear();

  ImGui::NewFrame();
  drawPage(static_cast<float>(height_), true);
  ImGui::Render();
}

void SettingsHost::drawWindow() { drawPage(static_cast<float>(kHeight), false); }

// The headless window takes the height of the page it showed last, so that
// the next frame shows all of it; it has no scroll bar to take width from
// the page in the frame before it grows.
void SettingsHost::drawPage(float height, bool fit) {
  ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
  ImGui::SetNextWindowSize(ImVec2(static_cast<float>(kWidth), height));
  ImGuiWindowFlags flags = ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse |
                           ImGuiWindowFlags_NoSavedSettings;
  if (fit) flags |= ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse;
  ImGui::Begin(title_.empty() ? "Settings" : title_.c_str(), nullptr, flags);
  auto close = [&] {
    if (fit) {
      const ImGuiStyle& style = ImGui::GetStyle();
      const float needed = ImGui::GetCursorPosY() - style.ItemSpacing.y + style.WindowPadding.y;
      const int fits = std::max(kHeight, static_cast<int>(std::ceil(needed)));
      resized_ = fits != height_;
      height_ = fits;
    }
    ImGui::End();
  };
  if (!page_) return close();
  ++pageDraws_;
  struct Drawn {
    bool& inDraw;
    ~Drawn() { inDraw = false; }
  };
  inDraw_ = true;
  const Drawn drawn{inDraw_};
  // The window's end checks what the page pushed and popped (an id, a tree
  // node): what it asserts is the page's fault, said where the page is.
  inPage("the settings page's DrawSettings", [&] {
    page_->DrawSettings();
    close();
  });
}

void SettingsHost::idleFrame() {
  input_ = Input{};
  hovering_ = false;
  frame();
}

// [SECTION] Finding widgets: a scene read from a frame at rest names the
// candidates; one frame with the mouse on each (only where the label alone
// does not tell) asks Dear ImGui which item takes the mouse there.

void SettingsHost::moveTo(float x, float y) {
  hovering_ = false;
  input_.mouseX = x;
  input_.mouseY = y;
}

// A page that grew shows all of itself in the frame after.
Scene SettingsHost::scene() {
  if (!lastIdle_ || resized_) idleFrame();
  if (resized_) idleFrame();
  ImGui::SetCurrentContext(ctx_);
  const ImDrawData* data = ImGui::GetDrawData();
  if (!data) return Scene{};
  Scene out = readScene(*data);
  placeInContainers(out);
  lastProbed_ = nullptr;
  return out;
}

SettingsHost::Hovered SettingsHost::probe(float x, float y) {
  const OwnDraws own(*this, "probe");
  moveTo(x, y);
  frame();
  const ImGuiWindow* window = ctx_->HoveredWindow;
  const ImGuiWindow* main = ImGui::FindWindowByName(title_.empty() ? "Settings" : title_.c_str());
  return {ImGui::GetHoveredID(), window ? window->ID : 0u, window && window == main};
}

namespace {

std::string quoted(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    const std::string q = "'" + n + "'";
    if (n.empty() || out.find(q) != std::string::npos) continue;
    out += (out.empty() ? "" : ", ") + q;
  }
  return out.empty() ? "none" : out;
}

}  // namespace

namespace {

// The widgets a name may mean, and the ids its path is read as: a path of
// containers that holds some of them is no id path.
struct Candidates {
  std::vector<const PageWidget*> widgets;
  std::vector<std::string> idPath;
};
Candidates candidatesOf(const WidgetName& parsed, const std::string& visible, const Scene& at) {
  Candidates out{{}, parsed.path};
  for (const auto& w : at.widgets)
    if (w.label == visible) out.widgets.push_back(&w);
  if (parsed.path.empty()) return out;
  std::vector<const PageWidget*> held;
  for (const PageWidget* w : out.widgets)
    if (heldBy(*w, parsed.path)) held.push_back(w);
  if (!held.empty()) return {held, {}};
  // A colour editor's fields lie within it: only those are asked.
  for (const auto& c : at.widgets)
    if (c.kind == WidgetKind::Colour && c.label == visiblePart(parsed.path.back())) {
      std::erase_if(out.widgets, [&](const PageWidget* w) { return !c.frame.contains(w->hit.cx(), w->hit.cy()); });
      break;
    }
  return out;
}

std::vector<const PageWidget*> everyWidget(const Scene& at) {
  std::vector<const PageWidget*> all;
  all.reserve(at.widgets.size());
  for (const auto& w : at.widgets) all.push_back(&w);
  return all;
}

// The names of `found`, in the order of their places.
std::vector<std::string> namesInOrder(const std::vector<const PageWidget*>& found,
                                      const std::vector<std::string>& names, const Scene& at) {
  std::vector<std::string> out;
  for (const PageWidget* w : inPlaceOrder(found)) out.push_back(names[static_cast<std::size_t>(w - at.widgets.data())]);
  return out;
}

// The widget at a place among `found`, counted from 1; null past them.
const PageWidget* placedAt(const std::vector<const PageWidget*>& found, int place) {
  const auto order = inPlaceOrder(found);
  return place >= 1 && place <= static_cast<int>(order.size()) ? order[static_cast<std::size_t>(place - 1)] : nullptr;
}

}  // namespace

// An unselected Selectable shows its text alone: a text of no widget's (a
// list box's item aside) whose hovered id is the name's is one.
std::optional<PageWidget> SettingsHost::selectable(const WidgetName& parsed, const Scene& at) {
  const std::string visible = visiblePart(parsed.leaf);
  auto free = [&](const TextPiece& t) {
    return std::none_of(at.widgets.begin(), at.widgets.end(), [&](const PageWidget& w) {
      return w.kind != WidgetKind::List &&
             (w.frame.contains(t.box.cx(), t.box.cy()) || w.hit.contains(t.box.cx(), t.box.cy()));
    });
  };
  std::vector<PageWidget> loose;
  for (const auto& t : at.texts)
    if (t.text == visible && free(t))
      loose.push_back({visible, WidgetKind::Header, t.box, t.box, {}, {}, t.list, false, false, {}});
  std::vector<const PageWidget*> looseOnes;
  looseOnes.reserve(loose.size());
  for (const auto& w : loose) looseOnes.push_back(&w);
  const std::vector<const PageWidget*> matched = pick(looseOnes, parsed.path, parsed.leaf, at);
  if (matched.size() != 1) return std::nullopt;
  if (matched.front() != lastProbed_) probe(matched.front()->hit.cx(), matched.front()->hit.cy());
  lastProbed_ = nullptr;
  return *matched.front();
}

// A name is read against the page at rest: a label that one widget shows, a
// path of its containers' labels or a place among the widgets of one label
// needs no frame; a hidden "##" part, a path of ids, or a label several
// widgets show takes a frame on each candidate, whose hovered id tells.
std::optional<PageWidget> SettingsHost::find(std::string_view name, std::string* problem, bool probeAlways) {
  auto fail = [&](const std::string& why) -> std::optional<PageWidget> {
    if (problem) *problem = why;
    return std::nullopt;
  };
  if (!page_) return fail("no settings page");
  const OwnDraws own(*this, "probe");
  const Scene at = scene();
  const std::vector<std::string> names = namesOf(at);
  auto missing = [&] {
    return fail("the settings page has no widget '" + std::string(name) +
                "'; its widgets: " + quoted(namesInOrder(everyWidget(at), names, at)));
  };
  auto several = [&](const std::vector<const PageWidget*>& found) {
    return fail("'" + std::string(name) + "' names " + std::to_string(found.size()) +
                " widgets of the settings page: " + quoted(namesInOrder(found, names, at)));
  };

  const WidgetName parsed = parseName(name, at);
  const std::string visible = visiblePart(parsed.leaf);
  auto [candidates, idPath] = candidatesOf(parsed, visible, at);
  if (candidates.empty()) {
    auto found = selectable(parsed, at);
    return found ? found : missing();
  }

  const bool byId = !idPath.empty() || visible.size() != parsed.leaf.size();
  const PageWidget* lone = nullptr;
  if (!byId && parsed.place) {
    lone = placedAt(candidates, parsed.place);
  } else if (!byId && candidates.size() == 1) {
    lone = candidates.front();
  } else {
    const std::vector<const PageWidget*> matched = pick(candidates, idPath, parsed.leaf, at);
    if (parsed.place) {
      lone = placedAt(matched, parsed.place);
    } else if (matched.size() == 1) {
      lone = matched.front();
    } else if (matched.size() > 1) {
      return several(matched);
    } else if (!byId) {
      return several(candidates);
    }
    if (lone && lone != lastProbed_) probe(lone->hit.cx(), lone->hit.cy());
    if (lone) return *lone;
  }
  if (!lone) return missing();
  if (probeAlways) probe(lone->hit.cx(), lone->hit.cy());
  return *lone;
}

// One frame on each candidate: those whose hovered id is the leaf's under
// the path's ids, from any id the window's containers push.
std::vector<const PageWidget*> SettingsHost::pick(const std::vector<const PageWidget*>& candidates,
                                                  const std::vector<std::string>& path, std::string_view leaf,
                                                  const Scene& at) {
  std::vector<const PageWidget*> out;
  for (const PageWidget* w : candidates) {
    const Hovered h = probe(w->hit.cx(), w->hit.cy());
    lastProbed_ = w;
    if (h.id == 0) continue;
    for (const unsigned seed : idSeeds(h.windowSeed, at))
      if (idUnder(path, leaf, seed, false) == h.id || idUnder(path, leaf, seed, true) == h.id) {
        out.push_back(w);
        break;
      }
  }
  return out;
}

std::optional<SettingsHost::Rect> SettingsHost::locate(std::string_view label) {
  auto w = find(label);
  const Input away{};
  moveTo(away.mouseX, away.mouseY);
  return w ? std::optional<Rect>(w->hit) : std::nullopt;
}

std::vector<SettingsHost::Widget> SettingsHost::widgets() {
  std::vector<Widget> out;
  if (!page_) return out;
  const OwnDraws own(*this, "probe");
  const Scene at = scene();
  const std::vector<std::string> names = namesOf(at);
  for (const PageWidget* w : inPlaceOrder(everyWidget(at)))
    if (const std::string& name = names[static_cast<std::size_t>(w - at.widgets.data())]; !name.empty()) {
      out.push_back({name, w->kind});
      // A colour editor's fields, by the ids Dear ImGui gives them.
      if (w->kind == WidgetKind::Colour)
        for (std::size_t i = 0; i < w->inside.size() && i < 4; ++i)
          out.push_back(
              {name + (w->inside.size() == 1 ? "/##Text" : std::string("/##") + "XYZW"[i]), WidgetKind::Field});
    }
  return out;
}

// [SECTION] Reading back what is shown

std::string SettingsHost::tooltip() const {
  ImGui::SetCurrentContext(ctx_);
  for (ImGuiWindow* window : ctx_->Windows)
    if ((window->Flags & ImGuiWindowFlags_Tooltip) && window->Active) {
      std::string out;
      for (const auto& row : readRows(*window->DrawList, nullptr)) out += (out.empty() ? "" : "\n") + row.text;
      return out;
    }
  return {};
}

std::vector<SettingsHost::TextRow> SettingsHost::pageRows() {
  if (!page_) return {};
  idleFrame();
  ImGuiWindow* window = ImGui::FindWindowByName(title_.empty() ? "Settings" : title_.c_str());
  if (!window) return {};
  const Box page{window->Pos.x, window->Pos.y + window->TitleBarHeight(), window->Pos.x + window->Size.x,
                 window->Pos.y + window->Size.y};
  return readRows(*window->DrawList, &page);
}

// A checkbox's mark is the only thing drawn in the check-mark colour, inside
// the square box at the widget's left end.
std::optional<bool> SettingsHost::checked(std::string_view label) {
  auto w = find(label, nullptr, false);
  if (!w) return std::nullopt;
  idleFrame();
  ImGuiWindow* window = ImGui::FindWindowByName(title_.c_str());
  const ImU32 mark = ImGui::GetColorU32(ImGuiCol_CheckMark);
  const Box& r = w->frame;
  for (const auto& v : window->DrawList->VtxBuffer)
    if (v.col == mark && v.pos.x >= r.x0 && v.pos.x <= r.x1 && v.pos.y >= r.y0 && v.pos.y <= r.y1) return true;
  return false;
}

std::optional<std::string> SettingsHost::textInside(std::string_view label) {
  auto w = find(label, nullptr, false);
  if (!w) return std::nullopt;
  frame();
  std::string out;
  for (int l = 0; l < ImGui::GetDrawData()->CmdListsCount; ++l)
    for (const auto& row : readRows(*ImGui::GetDrawData()->CmdLists[l], &w->frame))
      out += (out.empty() ? "" : "\n") + row.text;
  return out;
}

}  // namespace sandbox
