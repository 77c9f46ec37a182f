/*
 * Cuts text into numbered lines, and a line into words, in one pass from left to right. splitWords
 * is splitQuotedWords with the quoted flags dropped, so both accept and refuse the same lines.
 * Errors are thrown without a position; a caller that knows the file and line puts located in
 * front.
 */
#include "lines.h"

#include <stdexcept>

namespace sandbox {

void forEachLine(std::string_view text, const std::function<void(int, std::string_view)>& line) {
  std::size_t pos = 0;
  for (int n = 1; pos < text.size(); ++n) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    line(n, text.substr(pos, end - pos));
    // Lands past the end when no break was found, which stops the loop. For "a\n" it becomes 2,
    // the size, so one line is reported, not two.
    pos = end + 1;
  }
}

std::vector<Word> splitQuotedWords(std::string_view line) {
  std::vector<Word> words;
  std::size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    // A carriage return counts as a blank because forEachLine leaves it on lines that end in CR
    // LF.
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
    } else if (c == '#') {
      break;
    } else if (c == '"') {
      std::string word;
      ++i;
      bool closed = false;
      while (i < line.size()) {
        char d = line[i++];
        if (d == '"') {
          closed = true;
          break;
        }
        if (d == '\\') {
          // A backslash at the very end leaves closed false, so the text is reported as
          // unterminated.
          if (i >= line.size()) break;
          d = line[i++];
          if (d != '"' && d != '\\')
            throw std::invalid_argument(std::string("unknown escape \\") + d + " in quoted text");
        }
        word += d;
      }
      if (!closed) throw std::invalid_argument("unterminated quoted text");
      // Only a blank or the end may follow, so "a"b is refused, and so is "a"#.
      if (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
        throw std::invalid_argument("a closing quote must end the word");
      words.push_back({std::move(word), true});
    } else {
      // A bare word also ends at '#' with no blank before it: a#b gives a, and the next turn drops
      // the rest.
      std::size_t end = i;
      while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '\r' && line[end] != '#') {
        if (line[end] == '"') throw std::invalid_argument("a quote may only begin a word");
        ++end;
      }
      words.push_back({std::string(line.substr(i, end - i)), false});
      i = end;
    }
  }
  return words;
}

std::vector<std::string> splitWords(std::string_view line) {
  std::vector<std::string> out;
  for (auto& word : splitQuotedWords(line)) out.push_back(std::move(word.text));
  return out;
}

std::string located(std::string_view file, int line) { return std::string(file) + ":" + std::to_string(line) + ": "; }

}  // namespace sandbox
