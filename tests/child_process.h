// The one way the tests run a program (POSIX): arguments, environment,
// standard input, a bound; its status or signal and both outputs. What a
// test leaves running is ended with it (scratch.cpp).
#pragma once
#ifndef _WIN32

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace harness {

struct Result {
  int status = -1;  // the exit status, -1 when a signal ended it
  int signal = 0;   // that signal
  std::string out, err;
};

std::string slurp(const std::string& file);
void spit(const std::string& file, const std::string& text);

// Starts `args` (the first found on PATH), `env` ("NAME=value") added to
// this process's environment, standard input from the file `in`, stdout and
// stderr into the files `out` and `err`; only those three reach it.
pid_t spawn(std::vector<std::string> args, const std::string& out, const std::string& err,
            const std::vector<std::string>& env = {}, const std::string& in = "/dev/null");

// Waits for `ready`, looking every 10 ms. The bound is a last resort against
// a hang, far beyond what a busy machine takes; false when it was reached.
bool waitUntil(const std::function<bool()>& ready, int boundSeconds = 120);

// Runs a program to its end with `input` on its stdin (spawn says the rest).
// The bound is a last resort against a hang: reached, the program is killed
// and the test fails.
Result run(std::vector<std::string> argv, const std::string& input = "", const std::vector<std::string>& env = {},
           int boundSeconds = 240);

// The words that run a command under an Xvfb of this process's own
// (tests/own_display.sh, the one place a display number is chosen).
std::vector<std::string> underOwnDisplay();

}  // namespace harness
#endif
