// The few places where the Dear ImGui the host is built with shows itself
// differently between 1.86 and the current releases: the font's glyphs and
// how input reaches a frame. Everything else the settings host reads (the
// frame's draw data, its windows' ids, the hovered and active item) reads
// alike in both. Private to its room.
#pragma once

#include <imgui.h>

#include <vector>

#include "base/keys.h"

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

// Mouse and modifier state for the next frame.
void feedMouse(ImGuiIO& io, float x, float y, bool down, bool ctrl, bool shift);

// Makes every key the sandbox presses reach a frame: on 1.86 each of them a
// place in io.KeysDown where no backend gave it one.
void mapKeys(ImGuiIO& io);
// A key down or up for the next frame.
void feedKey(ImGuiIO& io, Key key, bool down);

}  // namespace sandbox::imgui_version
