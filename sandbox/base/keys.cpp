/*
 * Turns a written key such as "ctrl+a" into a key code with its modifiers, and words the message
 * for one that cannot be read. Both directions go through the single table of keyNames(), so a key
 * added there is at once readable and listed in the message.
 */
#include "base/keys.h"

#include <cctype>
#include <string>
#include <vector>

#include "base/text.h"

namespace sandbox {

std::span<const KeyName> keyNames() {
  static const KeyName table[] = {
      {"Enter", Key::Enter},
      {"Escape", Key::Escape},
      {"Tab", Key::Tab},
      {"Up", Key::Up},
      {"Down", Key::Down},
      {"Left", Key::Left},
      {"Right", Key::Right},
      {"Home", Key::Home},
      {"End", Key::End},
      {"PageUp", Key::PageUp},
      {"PageDown", Key::PageDown},
      {"Backspace", Key::Backspace},
      {"Delete", Key::Delete},
      {"Space", Key::Space},
      {"A", Key::A},
      {"C", Key::C},
      {"V", Key::V},
      {"X", Key::X},
      {"Y", Key::Y},
      {"Z", Key::Z},
  };
  return table;
}

namespace {

// Letter case is ignored one byte at a time; the casts matter because std::tolower is undefined
// for a negative char.
bool sameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

std::optional<KeyPress> readKey(std::string_view word) {
  // Enter only fills the field until the table search sets it; a word that matches no row never
  // returns this value.
  KeyPress press{Key::Enter};
  for (;;) {
    const std::size_t plus = word.find('+');
    // A '+' at the very end separates nothing: "ctrl+" stays whole, matches no name and gives
    // nothing.
    if (plus == std::string_view::npos || plus + 1 == word.size()) break;
    const std::string_view modifier = word.substr(0, plus);
    if (sameLetters(modifier, "ctrl"))
      press.ctrl = true;
    else if (sameLetters(modifier, "shift"))
      press.shift = true;
    else
      return std::nullopt;
    // Modifiers may come in either order or repeat: "shift+ctrl+Tab" loses "shift+", then "ctrl+",
    // and "Tab" is left for the table.
    word.remove_prefix(plus + 1);
  }
  for (const auto& k : keyNames())
    if (sameLetters(word, k.name)) {
      press.key = k.key;
      return press;
    }
  return std::nullopt;
}

std::string unknownKey(std::string_view word) {
  std::vector<std::string> names;
  for (const auto& k : keyNames()) names.emplace_back(k.name);
  return "unknown key '" + std::string(word) + "': " + listWithOr(names) + ", after Ctrl+ or Shift+ when held";
}

}  // namespace sandbox
