/*
 * Gets a run's text inputs into memory whole, or says why it cannot and returns nothing.
 * readScript picks the source: the built-in default match, standard input or a file. Standard
 * input and files both go through readStream, which applies the size bound and refuses NUL bytes,
 * so the two behave alike. Once the run is stopping, a failed open or read stays silent.
 */
#include "app/inputs.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "base/text.h"
#include "platform/platform.h"
#include "platform/stop.h"
#include "script/script.h"

namespace sandbox {

namespace {

std::string nulRefusal(const std::string& name, long line, const InputKind& kind) {
  return located(name, static_cast<int>(line)) + "a NUL byte in the line: " + kind.a + " is text";
}

std::string cannotRead(const std::string& name, const InputKind& kind, const std::string& why) {
  return std::string("cannot read ") + kind.role + " '" + name + "': " + why;
}

std::string tooLong(const std::string& name, const InputKind& kind) {
  return cannotRead(name, kind, platform::longerThan(kMaxInputBytes));
}

std::string readFailure(const std::string& name, const InputKind& kind, int err) {
  return cannotRead(name, kind, platform::openFailure(err, false));
}

// `in` to its end, bounded, refusing NUL bytes as soon as one is read.
std::optional<std::string> readStream(std::FILE* in, const std::string& name, const InputKind& kind,
                                      const TextSink& say) {
  std::string text;
  char buf[65536];
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, in);
    if (const void* nul = std::memchr(buf, '\0', n)) {
      const char* end = static_cast<const char*>(nul);
      const auto line =
          1 + std::count(text.begin(), text.end(), '\n') + std::count(static_cast<const char*>(buf), end, '\n');
      say(nulRefusal(name, line, kind));
      return std::nullopt;
    }
    text.append(buf, n);
    if (text.size() > kMaxInputBytes) {
      say(tooLong(name, kind));
      return std::nullopt;
    }
    // A full buffer may have more behind it. A short one means the end or an error, and ferror
    // tells which, so a partial text is not returned as a whole one.
    if (n == sizeof buf) continue;
    if (!std::ferror(in)) return text;
    if (!stopping()) say(readFailure(name, kind, errno ? errno : EIO));
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> readTextFile(const std::string& file, const InputKind& kind, const TextSink& say) {
  std::error_code ec;
  if (std::filesystem::is_directory(file, ec)) {
    say(readFailure(file, kind, EISDIR));
    return std::nullopt;
  }
  // Cleared so that a value left by an earlier call is not reported as the cause of this failure.
  errno = 0;
  std::FILE* in = std::fopen(file.c_str(), "rb");
  if (!in) {
    if (!stopping()) say(readFailure(file, kind, errno ? errno : ENOENT));
    return std::nullopt;
  }
  auto text = readStream(in, file, kind, say);
  std::fclose(in);
  return text;
}

std::optional<std::string> readScript(const Options& opt, std::string& name, const TextSink& say) {
  if (!opt.script) {
    name = kDefaultMatchName;
    return std::string(kDefaultMatch);
  }
  if (opt.script->given == "-") {
    name = "stdin";
    if (opt.stdinClosed) {
      say(cannotRead(name, kScriptInput, "standard input is closed"));
      return std::nullopt;
    }
    return readStream(stdin, name, kScriptInput, say);
  }
  name = opt.script->given;
  return readTextFile(name, kScriptInput, say);
}

}  // namespace sandbox
