// Lines and words, as every text the sandbox reads is cut up: scripts, the
// live window's synthetic input, settings files.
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
// A text as one quoted word that those read back whole.
std::string quotedWord(std::string_view text);

}  // namespace sandbox
