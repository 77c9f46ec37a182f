// The few places where the Dear ImGui the host is built with shows itself
// differently between 1.86 and the current releases: the font's glyphs and
// how input reaches a frame. Everything else the settings host reads (the
// frame's draw data, its windows' ids, the hovered and active item) reads
// alike in both. Private to its room.
#pragma once

#include <imgui.h>

#include <vector>

namespace sandbox::imgui_version {

// A glyph of the current font as a draw list shows it: its corner in the
// font texture names it, its pen offset and advance place it.
struct Glyph {
  float u0, v0, u1, v1;
  float x0, y0;
  float advance;
  unsigned codepoint;
};
std::vector<Glyph> glyphs();
float spaceAdvance();

// Mouse and modifier state for the next frame. Keys are never needed: a
// text entry ends as a click elsewhere ends it.
void feedMouse(ImGuiIO& io, float x, float y, bool down, bool ctrl);

// Whether a double-click selects a text field's whole text (1.86) or only a
// word (later releases, which take Ctrl+A instead).
bool doubleClickSelectsAll();
// The A key down or up (with Ctrl held, select all), where a release takes
// key events; nothing on 1.86.
void feedSelectAll(ImGuiIO& io, bool down);

}  // namespace sandbox::imgui_version
