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

// Text from outside (a module's output, a name in a script) made safe for a
// terminal: control characters other than tab, and the C1 controls (written
// as UTF-8 or as lone bytes), become escapes such as "\x1b".
std::string terminalSafe(std::string_view text);

}  // namespace sandbox
