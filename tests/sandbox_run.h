// What the tests that run quarlen-sandbox as its users do share: the
// program started with arguments and input, and readers over its files.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>

#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"

namespace cli {

using harness::Result;

inline const std::string kMisbehave = FIXTURE_DIR "/misbehave_plugin" MODULE_SUFFIX;
inline const std::string kPage = FIXTURE_DIR "/page_plugin" MODULE_SUFFIX;

inline bool holds(const std::string& file, const std::string& text) {
  return harness::slurp(file).find(text) != std::string::npos;
}

inline Result sandbox(std::vector<std::string> args, const std::string& input = "",
                      const std::vector<std::string>& env = {}) {
  args.insert(args.begin(), SANDBOX);
  return harness::run(std::move(args), input, env);
}

// tests/json_lines.py over a trace: status 0 when every line is one whole
// JSON object; prints their count, or what `how` ("--print EXPR", "--lines
// EXPR", over `calls`) asks.
inline Result jsonLines(const std::string& trace, std::vector<std::string> how = {}) {
  how.insert(how.begin(), {PYTHON3, JSON_LINES, trace});
  return harness::run(std::move(how));
}

// The words that run a command in a container (a user and a pid namespace of
// its own, root inside it), or nothing where none can be made.
inline std::optional<std::vector<std::string>> containerPrefix() {
  const std::vector<std::string> container{"unshare", "--user", "--map-root-user", "--pid", "--fork"};
  std::vector<std::string> probe = container;
  probe.emplace_back("true");
  if (harness::run(probe).status != 0) return std::nullopt;
  return container;
}

// Whether the process sleeps in an open() (a FIFO with nobody at its other
// end), as the kernel tells it: its state, and the system call it is in.
inline bool blockedInOpen(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::string stat = harness::slurp(proc + "/stat");
  const auto afterName = stat.rfind(") ");
  if (afterName == std::string::npos || stat.compare(afterName + 2, 1, "S") != 0) return false;
  std::istringstream call(harness::slurp(proc + "/syscall"));
  std::string number;
  call >> number;
  return number == std::to_string(SYS_openat) || number == std::to_string(SYS_open);
}

// Whether every line of a trace is one whole JSON object.
inline bool wholeJsonLines(const std::string& trace) { return jsonLines(trace).status == 0; }

// A row's text, or a function that makes it when the row's test runs. gtest
// copies every row of a table several times in each test process as it
// starts, and ctest starts some hundred: a row that held megabytes cost more
// than all the tests of the program.
class Text {
 public:
  Text(const char* text) : text_(text) {}
  Text(std::string text) : text_(std::move(text)) {}
  Text(std::string (*make)()) : make_(make) {}
  std::string str() const { return make_ ? make_() : text_; }

 private:
  std::string text_;
  std::string (*make_)() = nullptr;
};

}  // namespace cli
