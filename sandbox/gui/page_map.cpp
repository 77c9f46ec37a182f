/*
 * Joins the boxes of a scene with Dear ImGui's own records of windows, tab bars and tables, and
 * derives container paths, names and candidate ids from both. placeInContainers comes first: it
 * appends the tabs and fills the containers that namesOf and heldBy compare. parseName takes a
 * written name apart again, while idSeeds and idUnder rebuild hashes as Dear ImGui makes them,
 * without looking at containers. Tab bars and tables count only when their last frame equals the
 * context's FrameCount, so scene and context must stand at the same frame, before the next
 * NewFrame.
 */
#include "gui/page_map.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace sandbox {

namespace {

// idSeeds tries 0 to 99 under each base, so raising this by one adds one more hash per base.
constexpr int kPushedInts = 100;  // rows a PushID(i) may number, from 0

// The content of a tab bar's selected tab: below the bar, as tall as what
// the tab drew this frame.
struct Region {
  int list;
  Box bar, content;
  std::string label;
};

ImGuiWindow* windowOf(const Scene& scene, int list) {
  if (list < 0 || list >= static_cast<int>(scene.owners.size())) return nullptr;
  return ImGui::FindWindowByName(scene.owners[static_cast<std::size_t>(list)].c_str());
}

int listOf(const Scene& scene, const ImGuiWindow* window) {
  for (std::size_t i = 0; window && i < scene.owners.size(); ++i)
    if (scene.owners[i] == window->Name) return static_cast<int>(i);
  return -1;
}

std::vector<Region> regionsOf(const Scene& scene) {
  std::vector<Region> out;
  ImGuiContext& g = *ImGui::GetCurrentContext();
  for (int n = 0; n < g.TabBars.GetMapSize(); ++n) {
    const ImGuiTabBar* bar = g.TabBars.TryGetMapData(n);
    if (!bar || bar->CurrFrameVisible != g.FrameCount) continue;
    const Box b{bar->BarRect.Min.x, bar->BarRect.Min.y, bar->BarRect.Max.x, bar->BarRect.Max.y};
    // The content starts at the bar's bottom edge: a bar from y 20 to 40 with contents 300 high
    // gives 40 to 340. The bar's own corner thus lies outside its content, which lets Placer::at
    // climb from a tab to the one around it.
    Region r{0, b, {b.x0, b.y1, b.x1, b.y1 + bar->CurrTabsContentsHeight}, {}};
    // The draw list is taken from a text whose middle lies on the bar; the last such text wins,
    // and without one the list stays 0.
    for (const TextPiece& t : scene.texts)
      if (b.contains(t.box.cx(), t.box.cy())) r.list = t.list;
    for (const ImGuiTabItem& tab : bar->Tabs)
      if (tab.ID == bar->VisibleTabId && tab.NameOffset >= 0) r.label = visiblePart(bar->GetTabName(&tab));
    out.push_back(r);
  }
  return out;
}

// The innermost tab content that holds a point of a draw list; -1 for none.
int regionAt(const std::vector<Region>& regions, int list, float x, float y) {
  // Contents of nested tab bars overlap, so the smallest area wins, and on equal areas the first
  // found stays.
  int best = -1;
  for (std::size_t i = 0; i < regions.size(); ++i)
    if (regions[i].list == list && regions[i].content.contains(x, y) &&
        (best < 0 || regions[i].content.area() < regions[static_cast<std::size_t>(best)].content.area()))
      best = static_cast<int>(i);
  return best;
}

// A closed node holds nothing, and one without a label could give neither a path part nor an id.
bool isNode(const PageWidget& w) { return w.arrow && w.open && !w.label.empty(); }

class Placer {
 public:
  explicit Placer(const Scene& scene) : scene_(scene), regions_(regionsOf(scene)) {}

  const std::vector<Region>& regions() const { return regions_; }

  // Builds the path of a point, outermost first: what holds its window, then the tabs and open
  // nodes around it within that window. It and windowPath call each other, with `depth` counting
  // the windows climbed.
  std::vector<std::string> at(int list, float x, float y, int depth = 0) const {
    std::vector<std::string> out = windowPath(list, depth);
    struct Part {
      float top;
      std::string label;
    };
    std::vector<Part> parts;
    const int here = regionAt(regions_, list, x, y);
    // Climbs from the innermost tab outwards by asking which content holds the bar's own corner.
    // Each step moves further up the page, so it ends at -1.
    for (int r = here; r >= 0;) {
      const Region& region = regions_[static_cast<std::size_t>(r)];
      parts.push_back({region.bar.y0, region.label});
      r = regionAt(regions_, list, region.bar.x0, region.bar.y0);
    }
    for (const PageWidget& node : scene_.widgets)
      if (node.list == list && isNode(node) && holds(node, x, y, here)) parts.push_back({node.hit.y0, node.label});
    // A container's bar or header lies above what it holds, so sorting by top edge puts tabs and
    // nodes into one order from the outside in.
    std::stable_sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) { return a.top < b.top; });
    for (auto& p : parts)
      if (!p.label.empty()) out.push_back(std::move(p.label));
    return out;
  }

 private:
  // What holds a child window or a popup: the widget whose frame it is (a
  // list box), or the combo it drops from, or the child's own name.
  std::vector<std::string> windowPath(int list, int depth) const {
    const ImGuiWindow* w = windowOf(scene_, list);
    // The depth limit ends the recursion even if two windows' boxes should each seem to own the
    // other. Plain windows and tooltips have no path of their own.
    if (!w || depth > 8 || (w->Flags & ImGuiWindowFlags_Tooltip) ||
        !(w->Flags & (ImGuiWindowFlags_ChildWindow | ImGuiWindowFlags_Popup)))
      return {};
    const int parent = listOf(scene_, w->ParentWindow);
    if (parent < 0) return {};
    const Box box{w->Pos.x, w->Pos.y, w->Pos.x + w->Size.x, w->Pos.y + w->Size.y};
    const PageWidget* owner = nullptr;
    for (const PageWidget& o : scene_.widgets) {
      if (o.label.empty() || o.list == list) continue;
      const bool frame = std::fabs(o.frame.x0 - box.x0) <= 1 && std::fabs(o.frame.y0 - box.y0) <= 1;
      // A combo's list may open below its frame or, where room is short, above it, so either pair
      // of edges may meet.
      const bool drops = o.kind == WidgetKind::Combo && (w->Flags & ImGuiWindowFlags_Popup) &&
                         std::fabs(o.frame.x0 - box.x0) <= 1 &&
                         (std::fabs(o.frame.y1 - box.y0) <= 2 || std::fabs(o.frame.y0 - box.y1) <= 2);
      if (frame || drops) owner = &o;
    }
    std::vector<std::string> out =
        owner ? at(owner->list, owner->hit.x0, owner->hit.y0, depth + 1) : at(parent, box.x0, box.y0, depth + 1);
    if (owner) {
      out.push_back(owner->label);
    } else if (w->Flags & ImGuiWindowFlags_ChildWindow) {
      // "Parent/Name_0123ABCD": BeginChild's own name, where it has one.
      std::string name = w->Name;
      // Without a '/', rfind gives npos, and adding 1 wraps to 0, which keeps the whole name.
      name = name.substr(name.rfind('/') + 1);
      const std::size_t cut = name.rfind('_');
      // The underscore and eight hex digits make 9 characters: "Name_0123ABCD" is 13 long with its
      // cut at 4, and 13 - 4 = 9, leaving "Name".
      if (cut != std::string::npos && cut > 0 && name.size() - cut == 9)
        out.push_back(visiblePart(name.substr(0, cut)));
    }
    return out;
  }

  // An open header holds what follows it up to the next header of its level;
  // an open tree node, what follows it indented. Both only within the tab
  // content they stand in, and what stands in a tab below them.
  bool holds(const PageWidget& node, float x, float y, int region) const {
    const int own = regionAt(regions_, node.list, node.hit.x0, node.hit.y0);
    // Replaces a point inside a deeper tab by that tab bar's corner until both stand in the same
    // content. Running out at -1 first means the node is in a tab that does not hold the point.
    while (region != own) {
      if (region < 0) return false;
      const Region& r = regions_[static_cast<std::size_t>(region)];
      x = r.bar.x0, y = r.bar.y0;
      region = regionAt(regions_, node.list, x, y);
    }
    // Anything level with the node or above it is outside, the node itself included.
    if (y < node.hit.y1 - 0.5f) return false;
    const bool tree = node.kind == WidgetKind::Tree;
    if (tree && x <= node.hit.x0 + 0.5f) return false;
    for (const PageWidget& b : scene_.widgets) {
      // Only widgets from below the node down to the point can end it. One starting at the point's
      // own height counts too, so a header at the same indent is not held by the open header
      // before it.
      if (b.list != node.list || &b == &node || b.hit.y0 < node.hit.y1 - 0.5f || b.hit.y0 > y) continue;
      if (regionAt(regions_, b.list, b.hit.x0, b.hit.y0) != own) continue;
      if (b.hit.x0 > node.hit.x0 + 0.5f) continue;
      // Any widget no further right ends a tree node, but only a header with an arrow ends a
      // header, whether that one is open or closed.
      if (tree || (b.arrow && b.kind == WidgetKind::Header)) return false;
    }
    return true;
  }

  // Kept by reference, so the scene must outlive the placer; widgets may change their containers
  // meanwhile, since no lookup here reads them.
  const Scene& scene_;
  std::vector<Region> regions_;
};

// Tabs wear colours of their own, so the scene sees their labels as loose
// texts: the tab bars say where each tab is.
void addTabs(Scene& scene) {
  ImGuiContext& g = *ImGui::GetCurrentContext();
  for (int n = 0; n < g.TabBars.GetMapSize(); ++n) {
    const ImGuiTabBar* bar = g.TabBars.TryGetMapData(n);
    if (!bar || bar->CurrFrameVisible != g.FrameCount) continue;
    for (const ImGuiTabItem& tab : bar->Tabs) {
      if (tab.LastFrameVisible != g.FrameCount || tab.NameOffset < 0) continue;
      // A tab's offset counts from the bar's start, so the scroll is taken off to get where it is
      // drawn.
      const float x0 = bar->BarRect.Min.x + tab.Offset - bar->ScrollingAnim;
      const Box hit{x0, bar->BarRect.Min.y, x0 + tab.Width, bar->BarRect.Max.y};
      PageWidget w{visiblePart(bar->GetTabName(&tab)), WidgetKind::Tab, hit, hit, {}, {}, 0, false, false, {}};
      for (const TextPiece& t : scene.texts)
        if (hit.contains(t.box.cx(), t.box.cy())) w.list = t.list;
      scene.widgets.push_back(std::move(w));
    }
  }
}

// Yields at least one part, even for an empty name, so parseName may take the last without
// checking. A trailing '/' gives an empty last part.
std::vector<std::string> split(std::string_view name) {
  std::vector<std::string> parts;
  for (std::size_t from = 0, to = 0; to != std::string_view::npos; from = to + 1) {
    to = name.find('/', from);
    parts.emplace_back(name.substr(from, to == std::string_view::npos ? to : to - from));
  }
  return parts;
}

bool shownWhole(const Scene& scene, std::string_view name) {
  return std::any_of(scene.widgets.begin(), scene.widgets.end(), [&](const auto& w) { return w.label == name; });
}

std::string joined(const std::vector<std::string>& parts, const std::string& last) {
  std::string out;
  for (const auto& p : parts) out += p + "/";
  return out + last;
}

}  // namespace

void placeInContainers(Scene& scene) {
  // The tabs go in before the loop so that they get containers too. A second call on the same
  // scene would add them again.
  addTabs(scene);
  const Placer placer(scene);
  for (PageWidget& w : scene.widgets) w.containers = placer.at(w.list, w.hit.x0, w.hit.y0);
}

// The path may skip containers but not reorder them: {"Main", "Advanced"} matches a widget in
// Main, Looks, Advanced. An empty path matches every widget.
bool heldBy(const PageWidget& w, const std::vector<std::string>& path) {
  std::size_t next = 0;
  for (const auto& c : w.containers)
    if (next < path.size() && c == visiblePart(path[next])) ++next;
  return next == path.size();
}

std::vector<const PageWidget*> inPlaceOrder(std::vector<const PageWidget*> widgets) {
  std::stable_sort(widgets.begin(), widgets.end(), [](const PageWidget* a, const PageWidget* b) {
    return a->hit.y0 != b->hit.y0 ? a->hit.y0 < b->hit.y0 : a->hit.x0 < b->hit.x0;
  });
  return widgets;
}

// The result runs parallel to scene.widgets, with one entry per widget, empty ones included.
std::vector<std::string> namesOf(const Scene& scene) {
  std::vector<std::string> out;
  for (const PageWidget& w : scene.widgets) {
    std::vector<const PageWidget*> same;
    for (const PageWidget& o : scene.widgets)
      if (o.label == w.label) same.push_back(&o);
    if (w.label.empty() || same.size() == 1) {
      out.push_back(w.label);
      continue;
    }
    std::string name;
    // Tries the innermost container, then the two innermost, and so on. The widget always matches
    // its own path, so a count of 1 means it alone: "Apply" in Main, Looks beside "Apply" in Main,
    // Sound becomes "Looks/Apply".
    for (std::size_t k = 1; name.empty() && k <= w.containers.size(); ++k) {
      const std::vector<std::string> path(w.containers.end() - static_cast<long>(k), w.containers.end());
      if (std::count_if(same.begin(), same.end(), [&](const PageWidget* o) { return heldBy(*o, path); }) == 1)
        name = joined(path, w.label);
    }
    if (name.empty()) {
      const auto order = inPlaceOrder(same);
      const auto at = std::find(order.begin(), order.end(), &w) - order.begin();
      name = w.label + "[" + std::to_string(at + 1) + "]";
    }
    out.push_back(name);
  }
  return out;
}

WidgetName parseName(std::string_view name, const Scene& scene) {
  WidgetName out;
  // Tested before any splitting, so a label that itself contains '/' or ends in "[2]" still
  // reaches its widget.
  if (shownWhole(scene, name)) {
    out.leaf = std::string(name);
    return out;
  }
  out.path = split(name);
  out.leaf = out.path.back();
  out.path.pop_back();
  const std::size_t open = out.leaf.rfind('[');
  // At least one character must stand between the brackets: "Pick[2]" has its '[' at 4 and 4 + 2 <
  // 7, while "Pick[]" fails with 6 < 6.
  if (out.leaf.size() > 2 && out.leaf.back() == ']' && open != std::string::npos && open + 2 < out.leaf.size() &&
      !shownWhole(scene, out.leaf)) {
    const std::string digits = out.leaf.substr(open + 1, out.leaf.size() - open - 2);
    // Four digits at most keep atoi far from overflow. "[0]" reads the same as no place given.
    if (digits.size() <= 4 &&
        std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); })) {
      out.place = std::atoi(digits.c_str());
      out.leaf.resize(open);
    }
  }
  return out;
}

std::vector<unsigned> idSeeds(unsigned windowSeed, const Scene& scene) {
  std::vector<unsigned> bases{windowSeed};
  ImGuiContext& g = *ImGui::GetCurrentContext();
  for (int n = 0; n < g.TabBars.GetMapSize(); ++n)
    if (const ImGuiTabBar* bar = g.TabBars.TryGetMapData(n); bar && bar->CurrFrameVisible == g.FrameCount)
      bases.push_back(bar->VisibleTabId);
  for (int n = 0; n < g.Tables.GetMapSize(); ++n)
    if (const ImGuiTable* table = g.Tables.TryGetMapData(n); table && table->LastFrameActive == g.FrameCount)
      bases.push_back(table->ID);  // its first instance
  // Nodes are hashed under the window, tab and table ids only, not under each other. With one tab
  // and two open nodes, 2 direct bases grow to 6, and the ints below make 606 seeds.
  const std::size_t direct = bases.size();
  for (const PageWidget& w : scene.widgets)
    if (isNode(w))
      for (std::size_t i = 0; i < direct; ++i) bases.push_back(ImHashStr(w.label.c_str(), w.label.size(), bases[i]));
  std::vector<unsigned> out = bases;
  for (const unsigned base : bases)
    for (int i = 0; i < kPushedInts; ++i) out.push_back(ImHashData(&i, sizeof i, base));
  return out;
}

unsigned idUnder(const std::vector<std::string>& path, std::string_view leaf, unsigned seed, bool ints) {
  unsigned id = seed;
  for (const auto& part : path) {
    char* end = nullptr;
    const long n = std::strtol(part.c_str(), &end, 10);
    // strtol stops at once on an empty part, which would then look like a whole number, hence the
    // check. With `ints`, "3" is hashed as the bytes of an int, otherwise as the character.
    if (ints && !part.empty() && *end == '\0') {
      const int i = static_cast<int>(n);
      id = ImHashData(&i, sizeof i, id);
    } else {
      id = ImHashStr(part.c_str(), part.size(), id);
    }
  }
  return ImHashStr(leaf.data(), leaf.size(), id);
}

}  // namespace sandbox
