// What the sandbox prints of a module's text: every character a terminal
// acts on, or shows as nothing while it reorders the line, as escapes; every
// other character as it is. Over every code point, in-process, and as a
// person sees it on stderr.
#include <string>
#include <vector>

#include "base/text.h"
#include "child_process.h"
#include "host_harness.h"

namespace {

using harness::Result;
using harness::run;

std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3f));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
  return out;
}

std::string escapes(const std::string& bytes) {
  std::string out;
  char buf[8];
  for (unsigned char b : bytes) {
    std::snprintf(buf, sizeof buf, "\\x%02x", b);
    out += buf;
  }
  return out;
}

// The characters escaped, written out apart from the code: C0 but tab, DEL
// and C1, the marks of text direction, their embeddings and overrides, and
// the isolates. Their neighbours (U+200D, U+2010, U+2029, U+202F, U+2065,
// U+206A, a no-break space) are text.
struct Range {
  char32_t first, last;
};
const Range kEscaped[] = {{0x00, 0x08},     {0x0a, 0x1f},     {0x7f, 0x9f},
                          {0x200e, 0x200f}, {0x202a, 0x202e}, {0x2066, 0x2069}};

bool escapedByRule(char32_t c) {
  for (const auto& r : kEscaped)
    if (c >= r.first && c <= r.last) return true;
  return false;
}

TEST(TextEscape, EveryCodePointIsEscapedExactlyWhenATerminalWouldActOnIt) {
  int escaped = 0;
  for (char32_t c = 0; c <= 0x10ffff; ++c) {
    if (c >= 0xd800 && c <= 0xdfff) continue;  // no UTF-8 text holds a surrogate
    const std::string ch = utf8(c), text = "a" + ch + "b";
    const std::string shown = escapedByRule(c) ? "a" + escapes(ch) + "b" : text;
    ASSERT_EQ(sandbox::terminalSafe(text), shown) << "U+" << std::hex << static_cast<unsigned>(c);
    // A name escapes a tab too: two names must never look alike.
    ASSERT_EQ(sandbox::shownName(text), c == '\t' ? "a\\x09b" : shown) << "U+" << std::hex << static_cast<unsigned>(c);
    escaped += escapedByRule(c);
  }
  EXPECT_EQ(escaped, 31 + 33 + 2 + 5 + 4);
}

// A byte that is no part of UTF-8 text: a C1 control to a terminal that
// reads bytes (0x80 to 0x9f), else left for a terminal in a single-byte code
// page to show; in a name every one is escaped.
TEST(TextEscape, LoneBytesAreEscapedWhereATerminalReadsThemAsControls) {
  for (int b = 0x80; b <= 0xff; ++b) {
    const std::string byte(1, static_cast<char>(b)), text = "a" + byte + "b";
    EXPECT_EQ(sandbox::terminalSafe(text), b <= 0x9f ? "a" + escapes(byte) + "b" : text) << std::hex << b;
    EXPECT_EQ(sandbox::shownName(text), "a" + escapes(byte) + "b") << std::hex << b;
  }
  // A sequence cut short is lone bytes too, and the character after it whole.
  EXPECT_EQ(sandbox::terminalSafe("\xe2\x80\xe2\x80\xae"), "\xe2\\x80\\xe2\\x80\\xae");
}

#ifndef _WIN32
// What a module gives reaches stderr escaped: the lines it writes there, and
// the names of its variables as `show` lists them.
TEST(TextEscape, AModulesDirectionControlsReachStderrEscaped) {
  const std::string probe = FIXTURE_DIR "/probe_plugin" MODULE_SUFFIX;
  const std::string name = "probe_\u202egnp.exe\u2066", shownName = "probe_\\xe2\\x80\\xaegnp.exe\\xe2\\x81\\xa6";
  Result r = run({SANDBOX, "--module", probe, "--script", "-"}, "set " + name + " \"\u200fx\u2069\"\nshow\n",
                 {"PROBE_CVAR=" + name});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "sandbox: cvar " + shownName + " \\xe2\\x80\\x8fx\\xe2\\x81\\xa9\n");

  Result gaveUp = run({SANDBOX, "--module", probe, "--script", "-"}, "",
                      {"PROBE_EXIT=3", "PROBE_EXIT_TEXT=left\u202dright\u200e\u2010"});
  EXPECT_EQ(gaveUp.status, 1);
  EXPECT_EQ(gaveUp.err, "left\\xe2\\x80\\xadright\\xe2\\x80\\x8e\u2010\nsandbox: cannot load module '" + probe +
                            "': its load in the worker process exited with status 3 (an exit of the module's own) at "
                            "the module's first load, in onLoad\n");
}
#endif

}  // namespace
