// What one frame of the settings window shows, read back from its draw
// data alone: the texts it draws and the widgets they label. A widget is a
// box drawn in a widget's colour (a button, a header, a frame) with its
// label inside it or just to its right; the settings host then asks Dear
// ImGui which item the mouse hovers there to know it for sure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ImDrawData;
struct ImDrawList;

namespace sandbox {

struct Box {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  float cx() const { return (x0 + x1) * 0.5f; }
  float cy() const { return (y0 + y1) * 0.5f; }
  float area() const { return (x1 - x0) * (y1 - y0); }
  bool contains(float x, float y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
};

// A run of glyphs drawn one after the other on one line.
struct TextPiece {
  Box box;
  std::string text;
  int list = -1;
};

enum class WidgetKind {
  Button,  // a button of any size, an arrow button, +/- of a number field
  Header,  // a collapsing header, a framed tree node, a selected item
  Check,   // a checkbox or a radio button: a small square frame with its label
  Slider,  // a frame with a grab
  Field,   // a frame with text in it: a text or number field, a drag
  Combo,   // a frame with a button at its right end
  List,    // a frame with items on several rows
  Tree,    // an unframed tree node: an arrow and its label
  Tab,     // a tab of a tab bar
  Colour,  // a colour editor: a field a channel (or one of its hex text), a swatch, the label
};

// What a list of the page's widgets calls the kind: "button", "checkbox".
const char* kindName(WidgetKind kind);

struct PageWidget {
  std::string label;  // its visible text; empty for one without
  WidgetKind kind;
  Box hit;                        // where it takes the mouse
  Box frame;                      // its frame (the box), for a slider's travel
  std::optional<Box> grab;        // a slider's grab
  std::vector<TextPiece> inside;  // texts in its frame: a value, a preview, a list's items, a colour's channels
  int list = -1;                  // the draw list (the window) it is drawn in
  bool arrow = false;             // a header or tree node: an arrow before its label
  bool open = false;              // that arrow points down
  // The visible labels of the containers it lies in, outermost first: a
  // list box or child window, a tab, a collapsing header, a tree node.
  std::vector<std::string> containers;
};

struct Scene {
  std::vector<PageWidget> widgets;  // in the order they are drawn
  std::vector<TextPiece> texts;     // every text, in drawing order
  std::vector<std::string> owners;  // each draw list's window name
};

// Reads the frame last rendered in the current context (its style's colours,
// its font): every draw list of `data`.
Scene readScene(const ImDrawData& data);

// The text of one draw list, a row per line from the top, each row with the
// height its glyphs stand at; only glyphs inside `clip`, when given.
struct TextRow {
  float y;
  std::string text;
};
std::vector<TextRow> readRows(const ImDrawList& list, const Box* clip);

// The part of a Dear ImGui label that a frame shows: all before any "##".
std::string visiblePart(std::string_view label);

}  // namespace sandbox
