/*
 * Draws the match panel and the console, and runs the commands typed there. The panel's widgets
 * act on the world and the module as they are drawn, and record their rectangles so that a
 * synthetic click can find them by label. The console pane merges the world's lines with the
 * sandbox's notes. A typed line is only queued while drawing; runTypedLines, called once the frame
 * is rendered, parses and runs it as a small script.
 */
#include "live/panels.h"

#include <algorithm>
#include <utility>

#include "base/exit_status.h"
#include "gui/settings_host.h"
#include "live/gui_input.h"
#include "script/script.h"

namespace sandbox {

namespace {
constexpr float kConsoleLineHeight = 28.0f;  // room under the console's lines for the command line
}  // namespace

void Panels::drawMatchPanel() {
  ImGui::SetNextWindowPos(ImVec2(0.0f, SettingsHost::kHeight + 4.0f), ImGuiCond_Always);
  ImGui::SetNextWindowSize(
      ImVec2(static_cast<float>(SettingsHost::kWidth), kWindowHeight - SettingsHost::kHeight - 4.0f), ImGuiCond_Always);
  ImGui::Begin("Match", nullptr, ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse);
  ImGui::Text("Clock %.2f s   %s", world_.now(), match_.loaded() ? "plugin loaded" : "plugin unloaded");
  if (button(panel::kAddCar)) world_.addCar("Player " + std::to_string(nextPlayer_++), withBoost_);
  ImGui::SameLine();
  checkbox(panel::kWithBoost, &withBoost_);
  ImGui::SameLine();
  if (button(panel::kKickoff)) world_.kickoff();
  ImGui::SameLine();
  // The checkbox edits a copy taken afresh each frame, so it also shows a change made by a
  // command; setGame is called only when it is toggled.
  bool game = world_.hasGame();
  if (checkbox(panel::kGameRunning, &game)) world_.setGame(game);
  if (button(panel::kUnload)) match_.unload();
  ImGui::SameLine();
  // The button comes first in the condition: with loaded() first, a loaded module would keep it
  // from being drawn and recorded.
  if (button(panel::kLoad) && !match_.loaded()) match_.tryLoad();
  ImGui::SameLine();
  if (button(panel::kReload)) match_.reload();
  ImGui::SameLine();
  ImGui::TextDisabled("%s%s", match_.module().filename().string().c_str(), watching ? " (watched)" : "");
  ImGui::Separator();
  int row = 0;
  for (const auto& car : world_.cars()) {
    // The Remove buttons share one label, so the row number gives each its own ImGui ID.
    ImGui::PushID(row++);
    if (!car.address) {
      ImGui::TextDisabled("(null element)");
    } else {
      if (ImGui::SmallButton("Remove")) world_.removeCar(car.address);
      ImGui::SameLine();
      ImGui::Text("%-12s", car.owner.c_str());
      ImGui::SameLine();
      if (car.hasBoost)
        ImGui::ProgressBar(car.boost, ImVec2(-1.0f, 0.0f));
      else
        ImGui::TextDisabled("no boost component");
    }
    ImGui::PopID();
  }
  ImGui::End();
}

void Panels::drawConsole() {
  syncConsole();
  const float x = SettingsHost::kWidth + 4.0f;
  ImGui::SetNextWindowPos(ImVec2(x, 0.0f), ImGuiCond_Always);
  ImGui::SetNextWindowSize(ImVec2(kWindowWidth - x, static_cast<float>(kWindowHeight)), ImGuiCond_Always);
  ImGui::Begin("Console", nullptr, ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse);
  ImGui::BeginChild("lines", ImVec2(0.0f, -kConsoleLineHeight));
  // Long lines wrap at the pane's edge: a refusal's reason is at its end.
  ImGui::PushTextWrapPos(0.0f);
  for (const auto& [note, text] : pane_) {
    if (note)
      ImGui::TextColored(ImVec4(1.0f, 0.8f, 0.4f, 1.0f), "sandbox: %s", text.c_str());
    else
      ImGui::TextUnformatted(text.c_str());
  }
  ImGui::PopTextWrapPos();
  // Follows new lines only when the pane is already at its end, within a pixel, so someone who has
  // scrolled up to read is not pulled down. It has to run inside the child window.
  if (ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 1.0f) ImGui::SetScrollHereY(1.0f);
  ImGui::EndChild();
  ImGui::SetNextItemWidth(-1.0f);
  if (focusLine) ImGui::SetKeyboardFocusHere();
  const ImGuiInputTextFlags flags = ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_CallbackHistory;
  if (ImGui::InputText("##command", line_, sizeof line_, flags, &Panels::history, this)) {
    const std::string text = line_;
    line_[0] = '\0';
    // An empty line is neither kept nor run, but Enter on it still ends history browsing and keeps
    // the focus.
    if (!text.empty()) {
      history_.push_back(text);
      pending_.push_back(text);
    }
    historyAt_ = -1;
    ImGui::SetKeyboardFocusHere(-1);  // stay in the line for the next command
  }
  ImGui::End();
}

std::optional<std::array<float, 4>> Panels::rectOf(const std::string& label) const {
  auto it = rects.find(label);
  if (it == rects.end()) return std::nullopt;
  return std::array<float, 4>{it->second.x, it->second.y, it->second.z, it->second.w};
}

bool Panels::consoleHas(const std::string& text) const {
  // Compares whole lines, and only the world's own: a sandbox note does not match, while a line
  // printed before the await does.
  for (const auto& line : world_.console())
    if (line.text == text) return true;
  return false;
}

void Panels::runTypedLines() {
  // Takes the queue away before running anything, so each line runs once and the loop walks a list
  // of its own.
  auto lines = std::move(pending_);
  pending_.clear();
  for (const auto& text : lines) runCommand(text);
}

bool Panels::button(const char* label) {
  const bool pressed = ImGui::Button(label);
  record(label);
  return pressed;
}

bool Panels::checkbox(const char* label, bool* value) {
  const bool changed = ImGui::Checkbox(label, value);
  record(label);
  return changed;
}

void Panels::record(const char* label) {
  // ImGui answers for the last item drawn, so this has to be called straight after the widget.
  const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  rects[label] = ImVec4(a.x, a.y, b.x, b.y);
}

void Panels::syncConsole() {
  const auto& console = world_.console();
  if (seenConsole_ > console.size()) seenConsole_ = 0;  // the world was reset
  auto consoleUpTo = [&](std::size_t end) {
    for (; seenConsole_ < std::min(end, console.size()); ++seenConsole_)
      pane_.emplace_back(false, console[seenConsole_].text);
  };
  for (; seenNotes_ < notes_.size(); ++seenNotes_) {
    consoleUpTo(notes_[seenNotes_].afterLines);
    pane_.emplace_back(true, notes_[seenNotes_].text);
  }
  consoleUpTo(console.size());
}

// One line typed into the console: a script of its own, from the match as
// it stands.
void Panels::runCommand(const std::string& text) {
  ScriptStart start;
  for (const auto& car : world_.cars())
    if (car.address) start.cars.push_back(car.owner);
  start.loaded = match_.loaded();
  start.clock = world_.now();
  try {
    const Script script = parseScript(text, "console", start);
    // The script runs only if the page check passes. Once set, expectFailed_ is not cleared here,
    // so a later good command does not undo a failed expect.
    if (match_.checkAgainstPage(script) && match_.run(script) == kExitExpectFailed) expectFailed_ = true;
  } catch (const ScriptError& e) {
    say_(e.what());
  }
}

int Panels::history(ImGuiInputTextCallbackData* data) {
  auto* self = static_cast<Panels*>(data->UserData);
  const int count = static_cast<int>(self->history_.size());
  if (count == 0) return 0;
  int& at = self->historyAt_;
  // -1 means no entry is chosen. With three entries, Up goes 2, 1, 0 and stays at 0; Down from 0
  // goes 1, 2, then -1, which leaves the line empty.
  if (data->EventKey == ImGuiKey_UpArrow) at = at < 0 ? count - 1 : (at > 0 ? at - 1 : 0);
  if (data->EventKey == ImGuiKey_DownArrow) at = (at < 0 || at + 1 >= count) ? -1 : at + 1;
  data->DeleteChars(0, data->BufTextLen);
  if (at >= 0) data->InsertChars(0, self->history_[static_cast<std::size_t>(at)].c_str());
  return 0;
}

}  // namespace sandbox
