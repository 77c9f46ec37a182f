#include "gui/imgui_version.h"

#include <imgui.h>

namespace sandbox::imgui_version {

#if IMGUI_VERSION_NUM >= 19200
// Glyphs are baked per size, on demand, into the current font's baked set.
std::vector<Glyph> glyphs() {
  std::vector<Glyph> out;
  for (const ImFontGlyph& g : ImGui::GetFontBaked()->Glyphs)
    if (g.Visible) out.push_back({g.U0, g.V0, g.U1, g.V1, g.X0, g.Y0, g.AdvanceX, g.Codepoint});
  return out;
}
float spaceAdvance() {
  ImFontBaked* baked = ImGui::GetFontBaked();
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

#if IMGUI_VERSION_NUM >= 18700
// Input arrives as events, each taken in the frame it was queued for.
void feedMouse(ImGuiIO& io, float x, float y, bool down, bool ctrl) {
  io.AddMousePosEvent(x, y);
  io.AddMouseButtonEvent(0, down);
#if IMGUI_VERSION_NUM >= 18900
  io.AddKeyEvent(ImGuiMod_Ctrl, ctrl);
#else
  io.AddKeyEvent(ImGuiKey_ModCtrl, ctrl);
#endif
}
bool doubleClickSelectsAll() { return false; }
void feedSelectAll(ImGuiIO& io, bool down) { io.AddKeyEvent(ImGuiKey_A, down); }
#else
void feedMouse(ImGuiIO& io, float x, float y, bool down, bool ctrl) {
  io.MousePos = ImVec2(x, y);
  io.MouseDown[0] = down;
  io.KeyCtrl = ctrl;
}
bool doubleClickSelectsAll() { return true; }
void feedSelectAll(ImGuiIO&, bool) {}
#endif

}  // namespace sandbox::imgui_version
