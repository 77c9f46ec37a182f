// Lines and words, as every text the sandbox reads is cut up: scripts, the
// live window's synthetic input, settings files; and the "FILE:LINE: "
// every message about one of their lines begins with.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sandbox {

// Calls `line` with each line of `text` and its number from 1; a break at
// the very end starts no further line.
void forEachLine(std::string_view text, const std::function<void(int, std::string_view)>& line);

// Splits one line into words: blanks separate, a double-quoted text is one
// word (with \" and \\ escapes), '#' outside quotes ends the line. Throws
// std::invalid_argument with a message (no position) on a bad quote.
std::vector<std::string> splitWords(std::string_view line);
// The same, telling which words were quoted: a quoted word is always data.
struct Word {
  std::string text;
  bool quoted;
};
std::vector<Word> splitQuotedWords(std::string_view line);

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
