// The keys a script presses on the settings page (`ui key`), by the names a
// person writes them: read where a script is read, pressed where the page
// is drawn.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sandbox {

enum class Key {
  Enter,
  Escape,
  Tab,
  Up,
  Down,
  Left,
  Right,
  Home,
  End,
  PageUp,
  PageDown,
  Backspace,
  Delete,
  Space,
  A,
  C,
  V,
  X,
  Y,
  Z,
};

struct KeyName {
  const char* name;
  Key key;
};
// Every key a script can press, in the order messages list them.
std::span<const KeyName> keyNames();

struct KeyPress {
  Key key;
  bool ctrl = false;
  bool shift = false;
};
// "Enter", "ctrl+a", "Shift+Tab": a key's name, any case, after the
// modifiers held; nothing for a word that names no key.
std::optional<KeyPress> readKey(std::string_view word);
// Why `word` names no key, with every name that does.
std::string unknownKey(std::string_view word);

}  // namespace sandbox
