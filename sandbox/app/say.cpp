/*
 * Prefixes each line of a message, passes it through terminalSafe() and writes the result to
 * stderr, unless sayThrough() has stored a sink: then say() hands that the text unformatted.
 */
#include "app/say.h"

#include <sstream>
#include <utility>

#include "base/text.h"
#include "platform/platform.h"

namespace sandbox {

namespace {

TextSink& route() {
  static TextSink through;
  return through;
}

}  // namespace

std::string saidLines(const std::string& text) {
  std::istringstream lines(text);
  std::string out;
  for (std::string line; std::getline(lines, line);) out += "sandbox: " + terminalSafe(line) + '\n';
  return out;
}

void say(const std::string& text) {
  if (route()) return route()(text);
  platform::writeStderr(saidLines(text));
}

void sayThrough(TextSink through) { route() = std::move(through); }

}  // namespace sandbox
