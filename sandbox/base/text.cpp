/*
 * Builds the lists and positions that messages use, checks UTF-8 one sequence at a time, and
 * escapes what a terminal would act on. The escaping walks the text by utf8Length(), decodes each
 * valid sequence with codePoint() and asks escapedForTerminal() about the result. terminalSafe()
 * and shownName() are the same walk, the second being stricter.
 */
#include "base/text.h"

namespace sandbox {

std::string listWithOr(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The last item is joined by " or ", so two items give "a or b" and a single one stands alone.
    if (i > 0) out += i + 1 == items.size() ? " or " : ", ";
    out += items[i];
  }
  return out;
}

std::string quotedList(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "'" : ", '") + item + "'";
  return out;
}

std::string located(std::string_view file, int line) { return std::string(file) + ":" + std::to_string(line) + ": "; }

// `at` must lie inside `s`: the first byte is read before any check of the size.
std::size_t utf8Length(std::string_view s, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = byte(at);
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xbf;  // the second byte's range
  if (c < 0x80) return 1;
  if (c >= 0xc2 && c <= 0xdf) n = 2;
  if (c >= 0xe0 && c <= 0xef) n = 3;
  if (c >= 0xf0 && c <= 0xf4) n = 4;
  // Still 0 here means a byte that cannot begin a sequence, such as 0x80 or 0xc0; the second test
  // catches a sequence cut off by the text's end.
  if (n == 0 || at + n > s.size()) return 0;
  // Four lead bytes narrow the second byte: 0xe0 and 0xf0 to shut out overlong forms, 0xed
  // surrogates, and 0xf4 values past U+10FFFF.
  if (c == 0xe0) lo = 0xa0;
  if (c == 0xed) hi = 0x9f;
  if (c == 0xf0) lo = 0x90;
  if (c == 0xf4) hi = 0x8f;
  if (byte(at + 1) < lo || byte(at + 1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i)
    if (byte(at + i) < 0x80 || byte(at + i) > 0xbf) return 0;
  return n;
}

bool escapedForTerminal(char32_t c) {
  if (c < 0x20) return c != '\t';
  if (c >= 0x7f && c <= 0x9f) return true;
  return c == 0x200e || c == 0x200f || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

namespace {

// The code point of the valid UTF-8 sequence of `n` bytes at `at`.
char32_t codePoint(std::string_view s, std::size_t at, std::size_t n) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[at + i]); };
  if (n == 1) return byte(0);
  // The mask keeps the lead byte's payload: for e2 80 ae, 0x7f >> 3 is 0x0f and leaves 2, and two
  // rounds of six bits make 0x80, then 0x202e.
  char32_t c = byte(0) & (0x7f >> n);
  for (std::size_t i = 1; i < n; ++i) c = c << 6 | (byte(i) & 0x3f);
  return c;
}

std::string escaped(std::string_view text, bool name) {
  std::string out;
  out.reserve(text.size());
  auto escape = [&](std::string_view bytes) {
    constexpr const char* kHex = "0123456789abcdef";
    for (const char b : bytes) {
      const auto c = static_cast<unsigned char>(b);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  };
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8Length(text, i);
    // An invalid byte is taken alone, so the walk always advances and tries again at the very next
    // byte.
    const std::string_view bytes = text.substr(i, n ? n : 1);
    // A lone byte of 0x80 to 0x9f is a C1 control to a terminal that reads
    // bytes rather than UTF-8; one above is text in a single-byte code page.
    const auto c = n ? codePoint(text, i, n) : static_cast<unsigned char>(text[i]);
    // A lone 0xe9 passes through terminalSafe() but becomes \xe9 in shownName(); a lone 0x9b is
    // escaped by both.
    if ((n == 0 && name) || (name && c == '\t') || escapedForTerminal(c))
      escape(bytes);
    else
      out += bytes;
    i += bytes.size();
  }
  return out;
}

}  // namespace

std::string terminalSafe(std::string_view text) { return escaped(text, false); }

std::string shownName(std::string_view name) { return escaped(name, true); }

}  // namespace sandbox
