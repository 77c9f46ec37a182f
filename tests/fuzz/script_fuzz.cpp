// libFuzzer over the script parser: it must never crash, and every rejection
// must say where and what, as "FILE:LINE: what is wrong".
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "script/script.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    auto script = sandbox::parseScript(text, "fuzz");
    for (const auto& cmd : script.commands)
      if (cmd.line < 1) std::abort();
  } catch (const sandbox::ScriptError& e) {
    const std::string what = e.what();
    std::size_t i = 5;  // after "fuzz:"
    if (what.rfind("fuzz:", 0) != 0 || i >= what.size() || !std::isdigit(static_cast<unsigned char>(what[i])))
      std::abort();
    while (i < what.size() && std::isdigit(static_cast<unsigned char>(what[i]))) ++i;
    if (what.compare(i, 2, ": ") != 0 || what.size() <= i + 2) std::abort();
  }
  return 0;
}
