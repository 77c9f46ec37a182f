// How quarlen-sandbox speaks for itself: on stderr, one "sandbox: " a line,
// even when a text brings its own line breaks; what came from a module or a
// script never reaches the terminal raw.
#pragma once

#include <iostream>
#include <sstream>
#include <string>

#include "lines.h"

namespace sandbox {

inline void say(const std::string& text) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) std::cerr << "sandbox: " << terminalSafe(line) << '\n';
  std::cerr.flush();
}

}  // namespace sandbox
