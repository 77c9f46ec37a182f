// What every room does with text and asks no system for: the lists and the
// "FILE:LINE: " of messages, UTF-8 as the sandbox reads it, and text from
// outside made safe for a terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sandbox {

// Lists for messages: "a, b or c", and "'a', 'b', 'c'".
std::string listWithOr(const std::vector<std::string>& items);
std::string quotedList(const std::vector<std::string>& items);

// "FILE:LINE: ", the start of a message about one line of a file.
std::string located(std::string_view file, int line);

// The length of the valid UTF-8 sequence at `at`, or 0: no overlong forms,
// no surrogates, nothing past U+10FFFF.
std::size_t utf8Length(std::string_view s, std::size_t at);

// Whether a terminal acts on a character rather than showing it, or shows
// nothing of it: the C0 controls other than tab, DEL, the C1 controls, and
// the invisible format controls of text direction (U+200E, U+200F, U+202A
// to U+202E, U+2066 to U+2069), which make a line show in another order
// than its characters come in. The one rule of every escape below.
bool escapedForTerminal(char32_t c);

// Text from outside (a module's output, a name in a script) made safe for a
// terminal: each character escapedForTerminal() names, written as UTF-8 or
// (a C1 control) as a lone byte 0x80 to 0x9f, becomes the escapes of its
// bytes, such as "\x1b" and "\xe2\x80\xae".
std::string terminalSafe(std::string_view text);

// A name from outside in a message: as terminalSafe() has it, and a tab and
// every byte that is not part of UTF-8 text as escapes too, so that names
// that differ show differently.
std::string shownName(std::string_view name);

}  // namespace sandbox
