/*
 * Cuts text into numbered lines and a line into words, and writes a word so that it can be read
 * again. The splitter looks at the first character of each word and hands over to a quoted or a
 * bare reader, which moves the shared index past what it took. A bad quote or escape leaves as an
 * exception, so no partial list of words is returned.
 */
#include "base/lines.h"

#include <stdexcept>

namespace sandbox {

void forEachLine(std::string_view text, const std::function<void(int, std::string_view)>& line) {
  std::size_t pos = 0;
  // Empty lines count too: "a\n\nb" gives 1 "a", 2 "" and 3 "b", while an empty text gives no call
  // at all.
  for (int n = 1; pos < text.size(); ++n) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    line(n, text.substr(pos, end - pos));
    // For a last line without a break this is one past the size, which ends the loop.
    pos = end + 1;
  }
}

namespace {

// The '\r' is here because forEachLine() leaves it on lines that end in "\r\n".
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// A quoted word from the opening quote at `i`; `i` moves past the closing one.
std::string readQuoted(std::string_view line, std::size_t& i) {
  std::string word;
  for (++i; i < line.size();) {
    char d = line[i++];
    if (d == '"') {
      // Neither "a"b nor "a"#b passes: only a blank or the line's end may follow the closing
      // quote.
      if (i < line.size() && !isBlank(line[i])) throw std::invalid_argument("a closing quote must end the word");
      return word;
    }
    if (d == '\\') {
      // A backslash as the last character has nothing to escape, so it falls to the unterminated
      // error below.
      if (i >= line.size()) break;
      d = line[i++];
      if (d != '"' && d != '\\') throw std::invalid_argument(std::string("unknown escape \\") + d + " in quoted text");
    }
    word += d;
  }
  throw std::invalid_argument("unterminated quoted text");
}

// A bare word from `i` to the next blank or comment; `i` moves past it.
std::string readBare(std::string_view line, std::size_t& i) {
  const std::size_t start = i;
  for (; i < line.size() && !isBlank(line[i]) && line[i] != '#'; ++i)
    if (line[i] == '"') throw std::invalid_argument("a quote may only begin a word");
  return std::string(line.substr(start, i - start));
}

}  // namespace

std::vector<Word> splitQuotedWords(std::string_view line) {
  std::vector<Word> words;
  std::size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (isBlank(c)) {
      ++i;
    } else if (c == '#') {
      break;
    } else if (c == '"') {
      // An empty pair of quotes still gives a word, empty and marked as quoted.
      words.push_back({readQuoted(line, i), true});
    } else {
      words.push_back({readBare(line, i), false});
    }
  }
  return words;
}

std::vector<std::string> splitWords(std::string_view line) {
  std::vector<std::string> out;
  for (auto& word : splitQuotedWords(line)) out.push_back(std::move(word.text));
  return out;
}

std::string quotedWord(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // These are the two escapes readQuoted() accepts; any other would make it throw.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace sandbox
