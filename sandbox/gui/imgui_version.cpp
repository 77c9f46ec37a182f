/*
 * Reads glyph metrics out of the current ImGui font and passes mouse, modifier and key state into
 * an ImGuiIO, with the bodies picked at compile time by IMGUI_VERSION_NUM. The glyph functions
 * switch at 19200 and the input functions at 18700, so a build between the two pairs the older
 * glyph code with event input. With the older input code, mapKeys() must run before feedKey(),
 * which drops a key that has no place.
 */
#include "gui/imgui_version.h"

#include <imgui.h>

#include "base/exit_status.h"

namespace sandbox::imgui_version {

#if IMGUI_VERSION_NUM >= 19200
// Glyphs are baked per size, on demand, into the current font's baked set.
std::vector<Glyph> glyphs() {
  // Holds what has been baked so far at the current size, so a later call can return more. Glyphs
  // without pixels, such as the space, are skipped; spaceAdvance() covers that one.
  std::vector<Glyph> out;
  for (const ImFontGlyph& g : ImGui::GetFontBaked()->Glyphs)
    if (g.Visible) out.push_back({g.U0, g.V0, g.U1, g.V1, g.X0, g.Y0, g.AdvanceX, g.Codepoint});
  return out;
}
float spaceAdvance() {
  ImFontBaked* baked = ImGui::GetFontBaked();
  // The plain lookup would return a substitute glyph; this one returns null, so the fallback
  // advance is chosen here.
  const ImFontGlyph* space = baked->FindGlyphNoFallback(' ');
  return space ? space->AdvanceX : baked->FallbackAdvanceX;
}
#else
std::vector<Glyph> glyphs() {
  std::vector<Glyph> out;
  for (const ImFontGlyph& g : ImGui::GetFont()->Glyphs)
    if (g.Visible) out.push_back({g.U0, g.V0, g.U1, g.V1, g.X0, g.Y0, g.AdvanceX, g.Codepoint});
  return out;
}
float spaceAdvance() {
  const ImFont* font = ImGui::GetFont();
  const ImFontGlyph* space = font->FindGlyphNoFallback(' ');
  return space ? space->AdvanceX : font->FallbackAdvanceX;
}
#endif

namespace {

ImGuiKey keyOf(Key key) {
  switch (key) {
    case Key::Enter:
      return ImGuiKey_Enter;
    case Key::Escape:
      return ImGuiKey_Escape;
    case Key::Tab:
      return ImGuiKey_Tab;
    case Key::Up:
      return ImGuiKey_UpArrow;
    case Key::Down:
      return ImGuiKey_DownArrow;
    case Key::Left:
      return ImGuiKey_LeftArrow;
    case Key::Right:
      return ImGuiKey_RightArrow;
    case Key::Home:
      return ImGuiKey_Home;
    case Key::End:
      return ImGuiKey_End;
    case Key::PageUp:
      return ImGuiKey_PageUp;
    case Key::PageDown:
      return ImGuiKey_PageDown;
    case Key::Backspace:
      return ImGuiKey_Backspace;
    case Key::Delete:
      return ImGuiKey_Delete;
    case Key::Space:
      return ImGuiKey_Space;
    case Key::A:
      return ImGuiKey_A;
    case Key::C:
      return ImGuiKey_C;
    case Key::V:
      return ImGuiKey_V;
    case Key::X:
      return ImGuiKey_X;
    case Key::Y:
      return ImGuiKey_Y;
    case Key::Z:
      return ImGuiKey_Z;
  }
  // The switch has no default, so a compiler can warn of a Key left out; only a value outside the
  // cases gets here.
  SANDBOX_INTERNAL_ERROR("a key of no known kind");
}

}  // namespace

#if IMGUI_VERSION_NUM >= 18700
// Input arrives as events, each taken in the frame it was queued for.
void feedMouse(ImGuiIO& io, float x, float y, bool down, bool ctrl, bool shift) {
  io.AddMousePosEvent(x, y);
  io.AddMouseButtonEvent(0, down);
#if IMGUI_VERSION_NUM >= 18900
  // Sent on each call, held or not, so that a release arrives too.
  io.AddKeyEvent(ImGuiMod_Ctrl, ctrl);
  io.AddKeyEvent(ImGuiMod_Shift, shift);
#else
  io.AddKeyEvent(ImGuiKey_ModCtrl, ctrl);
  io.AddKeyEvent(ImGuiKey_ModShift, shift);
#endif
}
void mapKeys(ImGuiIO&) {}
void feedKey(ImGuiIO& io, Key key, bool down) { io.AddKeyEvent(keyOf(key), down); }
#else
void feedMouse(ImGuiIO& io, float x, float y, bool down, bool ctrl, bool shift) {
  // Plain state, not a queue: a second call before the next frame overwrites the first.
  io.MousePos = ImVec2(x, y);
  io.MouseDown[0] = down;
  io.KeyCtrl = ctrl;
  io.KeyShift = shift;
}
// A backend (the live window's) maps the keys to its own codes; headless,
// each key is its own place.
void mapKeys(ImGuiIO& io) {
  for (const auto& k : keyNames()) {
    // Negative means unset. Zero is a valid place, and a backend's own code is kept.
    int& place = io.KeyMap[keyOf(k.key)];
    if (place < 0) place = keyOf(k.key);
  }
}
void feedKey(ImGuiIO& io, Key key, bool down) {
  const int place = io.KeyMap[keyOf(key)];
  if (place >= 0 && place < IM_ARRAYSIZE(io.KeysDown)) io.KeysDown[place] = down;
}
#endif

}  // namespace sandbox::imgui_version
