#include "gui/page_scene.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "base/exit_status.h"
#include "gui/imgui_version.h"

namespace sandbox {

const char* kindName(WidgetKind kind) {
  switch (kind) {
    case WidgetKind::Button:
      return "button";
    case WidgetKind::Header:
      return "header";
    case WidgetKind::Check:
      return "checkbox";
    case WidgetKind::Slider:
      return "slider";
    case WidgetKind::Field:
      return "field";
    case WidgetKind::Combo:
      return "combo";
    case WidgetKind::List:
      return "list";
    case WidgetKind::Tree:
      return "tree";
    case WidgetKind::Tab:
      return "tab";
    case WidgetKind::Colour:
      return "colour";
  }
  SANDBOX_INTERNAL_ERROR("a widget of no known kind");
}

namespace {

using imgui_version::Glyph;

// Each glyph of the font atlas has its own texture corner, so a quad's
// corners name its character.
struct GlyphIndex {
  std::map<std::pair<float, float>, Glyph> byCorner;
  float space = 0;
  GlyphIndex() : space(imgui_version::spaceAdvance()) {
    for (const Glyph& g : imgui_version::glyphs()) byCorner[{g.u0, g.v0}] = g;
  }
  // A glyph cut by its clip rect (a descender below a small button's frame)
  // keeps its near corner; its far one moves in.
  const Glyph* at(const ImDrawVert* v, int left) const {
    if (left < 4) return nullptr;
    auto it = byCorner.find({v[0].uv.x, v[0].uv.y});
    if (it == byCorner.end()) return nullptr;
    const Glyph& g = it->second;
    const ImVec2 far = v[2].uv;
    if (far.x <= g.u0 || far.x > g.u1 || far.y <= g.v0 || far.y > g.v1) return nullptr;
    return &g;
  }
};

struct Placed {
  float x, y;  // the pen, at the line's top
  const Glyph* glyph;
};

struct Shape {
  Box box;
  ImU32 col;  // of its first vertex: the colour drawn, not its fringe's
  int list;
};

// Pieces of text: glyphs in drawing order, on one line, the next starting
// where the last ended or a space or so further on.
void addGlyph(std::vector<TextPiece>& pieces, Placed& last, const Placed& p, float space, float height, int list) {
  // One text's glyphs follow each other exactly, a blank leaving a whole
  // space's advance; the next text starts anywhere.
  const float gap = last.glyph ? p.x - (last.x + last.glyph->advance) : 0.0f;
  const float spaces = std::round(gap / space);
  const bool joins =
      last.glyph && p.y == last.y && spaces >= 0 && spaces <= 2 && std::fabs(gap - spaces * space) < 0.01f;
  if (!joins) {
    pieces.push_back({{p.x, p.y, p.x, p.y + height}, {}, list});
  } else {
    pieces.back().text.append(static_cast<std::size_t>(spaces), ' ');
  }
  pieces.back().text += static_cast<char>(p.glyph->codepoint);  // the default font is ASCII
  pieces.back().box.x1 = p.x + p.glyph->advance;
  last = p;
}

// Solid shapes: runs of vertices at the white texel, of one colour (their
// anti-aliased fringe differs only in alpha). A run of plain quads is one
// shape a quad.
void addRun(std::vector<Shape>& shapes, const ImDrawVert* v, int n, int list) {
  auto boxOf = [](const ImDrawVert* w, int count) {
    Box b{w[0].pos.x, w[0].pos.y, w[0].pos.x, w[0].pos.y};
    for (int i = 1; i < count; ++i) {
      b.x0 = std::min(b.x0, w[i].pos.x), b.y0 = std::min(b.y0, w[i].pos.y);
      b.x1 = std::max(b.x1, w[i].pos.x), b.y1 = std::max(b.y1, w[i].pos.y);
    }
    return b;
  };
  const ImU32 col = v[0].col;
  bool quads = n % 4 == 0;
  for (int i = 0; quads && i < n; i += 4)
    quads = v[i].pos.y == v[i + 1].pos.y && v[i + 1].pos.x == v[i + 2].pos.x && v[i + 2].pos.y == v[i + 3].pos.y &&
            v[i + 3].pos.x == v[i].pos.x;
  if (!quads) {
    shapes.push_back({boxOf(v, n), col, list});
    return;
  }
  for (int i = 0; i < n; i += 4) shapes.push_back({boxOf(v + i, 4), col, list});
}

// The colours of widgets at rest: a hovered frame takes the colour of a
// button at rest, so a scene is read from a frame in which the mouse is away.
struct Colours {
  ImU32 frame, button, header, grab, text;
  Colours()
      : frame(ImGui::GetColorU32(ImGuiCol_FrameBg)),
        button(ImGui::GetColorU32(ImGuiCol_Button)),
        header(ImGui::GetColorU32(ImGuiCol_Header)),
        grab(ImGui::GetColorU32(ImGuiCol_SliderGrab)),
        text(ImGui::GetColorU32(ImGuiCol_Text)) {}
};

enum class BoxKind { Frame, Button, Header };
struct WidgetBox {
  Box box;
  BoxKind kind;
  std::vector<TextPiece> inside;
  std::optional<Box> grab;
  bool labelled = false;
  int list = -1;
};

bool overlapsRow(const Box& b, float y) { return y >= b.y0 && y < b.y1; }

// An open node's arrow points down: its triangle is wider than it is tall.
bool pointsDown(const Box& arrow) { return arrow.x1 - arrow.x0 > arrow.y1 - arrow.y0; }

}  // namespace

std::vector<TextRow> readRows(const ImDrawList& list, const Box* clip) {
  const GlyphIndex index;
  std::vector<TextRow> rows;
  const ImDrawVert* v = list.VtxBuffer.Data;
  const int n = list.VtxBuffer.Size;
  Placed last{0, 0, nullptr};
  for (int i = 0; i < n;) {
    const Glyph* g = index.at(v + i, n - i);
    if (!g) {
      ++i;
      continue;
    }
    const Placed p{v[i].pos.x - g->x0, v[i].pos.y - g->y0, g};
    i += 4;
    if (clip && !clip->contains(p.x, p.y)) continue;
    if (!last.glyph || p.y != last.y) {
      rows.push_back({p.y, {}});
    } else {
      const float gap = p.x - (last.x + last.glyph->advance);
      for (int k = static_cast<int>(std::lround(gap / index.space)); k > 0; --k) rows.back().text += ' ';
    }
    rows.back().text += static_cast<char>(g->codepoint);
    last = p;
  }
  return rows;
}

namespace {

// Boxes and glyph runs of every draw list, in drawing order.
void readDrawn(const ImDrawData& data, std::vector<Shape>& shapes, std::vector<TextPiece>& texts,
               std::vector<std::string>& owners) {
  const GlyphIndex index;
  const ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel;
  const float height = ImGui::GetFontSize();
  auto solid = [&](const ImDrawVert& v) { return v.uv.x == white.x && v.uv.y == white.y; };
  for (int l = 0; l < data.CmdListsCount; ++l) {
    const ImDrawVert* v = data.CmdLists[l]->VtxBuffer.Data;
    const int n = data.CmdLists[l]->VtxBuffer.Size;
    const char* owner = data.CmdLists[l]->_OwnerName;
    owners.emplace_back(owner ? owner : "");
    Placed last{0, 0, nullptr};
    for (int i = 0; i < n;) {
      if (const Glyph* g = index.at(v + i, n - i)) {
        addGlyph(texts, last, {v[i].pos.x - g->x0, v[i].pos.y - g->y0, g}, index.space, height, l);
        i += 4;
        continue;
      }
      if (!solid(v[i])) {
        ++i;
        continue;
      }
      last = Placed{0, 0, nullptr};
      int j = i + 1;
      while (j < n && solid(v[j]) && (v[j].col & 0x00FFFFFFu) == (v[i].col & 0x00FFFFFFu)) ++j;
      addRun(shapes, v + i, j - i, l);
      i = j;
    }
  }
}

class Labeller {
 public:
  Labeller(const std::vector<Shape>& shapes, Scene& scene)
      : scene_(scene), height_(ImGui::GetFontSize()), spacing_(ImGui::GetStyle().ItemInnerSpacing.x) {
    const Colours colours;
    for (const Shape& s : shapes) {
      if (s.col == colours.frame) boxes_.push_back({s.box, BoxKind::Frame, {}, {}, false, s.list});
      if (s.col == colours.button) boxes_.push_back({s.box, BoxKind::Button, {}, {}, false, s.list});
      if (s.col == colours.header) boxes_.push_back({s.box, BoxKind::Header, {}, {}, false, s.list});
      if (s.col == colours.text && s.box.x1 - s.box.x0 <= height_) arrows_.push_back(s.box);
      // A colour editor's swatch: a square a frame high, in the colour it shows.
      const float side = ImGui::GetFrameHeight();
      if (std::fabs(s.box.x1 - s.box.x0 - side) <= 1.5f && std::fabs(s.box.y1 - s.box.y0 - side) <= 1.5f)
        swatches_.push_back(s.box);
    }
    for (const Shape& s : shapes)
      for (auto& b : boxes_)
        if (s.col == colours.grab && b.kind == BoxKind::Frame && b.box.contains(s.box.cx(), s.box.cy())) b.grab = s.box;
  }

  void label(const TextPiece& t) {
    WidgetBox* in = holder(t);
    if (in && in->kind != BoxKind::Frame) {
      // A collapsing header at rest may wear a button's colour: its arrow
      // before the label tells it.
      const auto a = std::find_if(arrows_.begin(), arrows_.end(),
                                  [&](const Box& b) { return in->box.contains(b.cx(), b.cy()) && b.x1 <= t.box.x0; });
      const bool arrow = a != arrows_.end();
      in->labelled = true;
      const WidgetKind kind = in->kind == BoxKind::Header || arrow ? WidgetKind::Header : WidgetKind::Button;
      scene_.widgets.push_back({t.text, kind, in->box, in->box, {}, {}, t.list, arrow, arrow && pointsDown(*a), {}});
      return;
    }
    if (in) {
      in->inside.push_back(t);
      return;
    }
    WidgetBox* main = leftOf(t.box.x0, t.box.cy());
    for (WidgetBox* further = main; further;) {  // a number field's buttons lie between it and its label
      further = leftOf(further->box.x0, t.box.cy());
      if (further) main = further;
    }
    if (main && main->kind == BoxKind::Frame) {
      main->labelled = true;
      scene_.widgets.push_back({t.text, WidgetKind::Field, main->box, main->box, {}, {}, t.list, false, false, {}});
      return;
    }
    if (colour(t)) return;
    const auto a = std::find_if(arrows_.begin(), arrows_.end(), [&](const Box& b) {
      return overlapsRow(b, t.box.cy()) && b.x1 <= t.box.x0 && b.x0 >= t.box.x0 - 2.0f * height_;
    });
    if (a != arrows_.end())
      scene_.widgets.push_back({t.text,
                                WidgetKind::Tree,
                                {a->x0, t.box.y0, t.box.x1, t.box.y1},
                                t.box,
                                {},
                                {},
                                t.list,
                                true,
                                pointsDown(*a),
                                {}});
  }

  void addUnlabelled() {
    for (const auto& b : boxes_)
      if (!b.labelled)
        scene_.widgets.push_back({"",
                                  b.kind == BoxKind::Frame ? WidgetKind::Field : WidgetKind::Button,
                                  b.box,
                                  b.box,
                                  b.grab,
                                  b.inside,
                                  b.list,
                                  false,
                                  false,
                                  {}});
  }

  // What a frame's widget is follows from what lies in it and beside it.
  void refine(PageWidget& w) const {
    const auto b = std::find_if(boxes_.begin(), boxes_.end(), [&](const WidgetBox& x) {
      return x.kind == BoxKind::Frame && x.box.x0 == w.frame.x0 && x.box.y0 == w.frame.y0;
    });
    if (w.kind != WidgetKind::Field || b == boxes_.end()) return;
    w.inside = b->inside;
    w.grab = b->grab;
    const auto touching = std::find_if(boxes_.begin(), boxes_.end(), [&](const WidgetBox& x) {
      return x.kind == BoxKind::Button && std::fabs(x.box.x0 - w.frame.x1) <= 0.5f && overlapsRow(x.box, w.frame.cy());
    });
    const bool rows = std::any_of(w.inside.begin(), w.inside.end(),
                                  [&](const TextPiece& t) { return t.box.y0 != w.inside.front().box.y0; });
    if (w.grab) {
      w.kind = WidgetKind::Slider;
    } else if (touching != boxes_.end()) {
      w.kind = WidgetKind::Combo;
      w.hit.x1 = w.frame.x1 = touching->box.x1;
    } else if (rows || childInside(w)) {
      w.kind = WidgetKind::List;
    } else if (std::fabs((w.frame.x1 - w.frame.x0) - (w.frame.y1 - w.frame.y0)) <= 1.5f && w.inside.empty()) {
      w.kind = WidgetKind::Check;
      w.hit.x1 = labelEnd(w);
    }
  }

 private:
  // A label just past a swatch that has frames before it: a colour editor,
  // whose channels' texts it keeps, left to right. Its fields stay widgets
  // of their own ("Tint/##X").
  bool colour(const TextPiece& t) {
    const auto swatch = std::find_if(swatches_.begin(), swatches_.end(), [&](const Box& b) {
      return overlapsRow(b, t.box.cy()) && b.x1 >= t.box.x0 - spacing_ - 1.5f && b.x1 <= t.box.x0 + 0.5f;
    });
    if (swatch == swatches_.end()) return false;
    std::vector<const WidgetBox*> parts;
    for (WidgetBox* f = leftOf(swatch->x0, t.box.cy()); f && f->kind == BoxKind::Frame && !f->grab;
         f = leftOf(f->box.x0, t.box.cy()))
      parts.insert(parts.begin(), f);
    if (parts.empty()) return false;
    PageWidget w{t.text,  WidgetKind::Colour,
                 *swatch, {parts.front()->box.x0, swatch->y0, swatch->x1, swatch->y1},
                 {},      {},
                 t.list,  false,
                 false,   {}};
    for (const WidgetBox* p : parts)
      if (!p->inside.empty()) w.inside.push_back(p->inside.front());
    scene_.widgets.push_back(std::move(w));
    return true;
  }
  // A list box's items are drawn in a child window of their own.
  bool childInside(const PageWidget& w) const {
    return std::any_of(scene_.texts.begin(), scene_.texts.end(), [&](const TextPiece& t) {
      return t.list != w.list && w.frame.contains(t.box.cx(), t.box.cy());
    });
  }
  // A checkbox's label takes the mouse too, as far as its whole advance.
  float labelEnd(const PageWidget& w) const {
    for (const TextPiece& t : scene_.texts)
      if (!w.label.empty() && t.text == w.label && overlapsRow(w.frame, t.box.cy()) && t.box.x0 >= w.frame.x1)
        return t.box.x0 + std::ceil(t.box.x1 - t.box.x0);
    return w.hit.x1;
  }
  // The innermost box that holds a text's middle holds the text.
  WidgetBox* holder(const TextPiece& t) {
    WidgetBox* best = nullptr;
    for (auto& b : boxes_)
      if (b.box.contains(t.box.cx(), t.box.cy()) && (!best || b.box.area() < best->box.area())) best = &b;
    return best;
  }
  // The box that ends just before `x` on the row at `y` (a label's gap).
  WidgetBox* leftOf(float x, float y) {
    WidgetBox* best = nullptr;
    for (auto& b : boxes_)
      if (overlapsRow(b.box, y) && b.box.x1 >= x - spacing_ - 1.5f && b.box.x1 <= x + 0.5f &&
          (!best || b.box.x1 > best->box.x1))
        best = &b;
    return best;
  }

  Scene& scene_;
  float height_, spacing_;
  std::vector<WidgetBox> boxes_;
  std::vector<Box> arrows_, swatches_;
};

}  // namespace

Scene readScene(const ImDrawData& data) {
  Scene scene;
  std::vector<Shape> shapes;
  readDrawn(data, shapes, scene.texts, scene.owners);
  Labeller labeller(shapes, scene);
  for (const TextPiece& t : scene.texts) labeller.label(t);
  labeller.addUnlabelled();
  for (auto& w : scene.widgets) labeller.refine(w);
  return scene;
}

std::string visiblePart(std::string_view label) { return std::string(label.substr(0, label.find("##"))); }

}  // namespace sandbox
