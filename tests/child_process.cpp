// The tests' one way to run a program (child_process.h); POSIX only.
#ifndef _WIN32
#include "child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace harness {

std::string slurp(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void spit(const std::string& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

pid_t spawn(std::vector<std::string> args, const std::string& out, const std::string& err,
            const std::vector<std::string>& env, const std::string& in) {
  pid_t pid = fork();
  if (pid == 0) {
    int i = open(in.c_str(), O_RDONLY);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(i, 0);
    dup2(o, 1);
    dup2(e, 2);
    for (int fd : {i, o, e}) close(fd);
    for (const auto& v : env) putenv(const_cast<char*>(v.c_str()));
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

bool waitUntil(const std::function<bool()>& ready, int boundSeconds) {
  for (int i = 0; i < boundSeconds * 100; ++i) {
    if (ready()) return true;
    usleep(10 * 1000);
  }
  return ready();
}

Result run(std::vector<std::string> argv, const std::string& input, const std::vector<std::string>& env,
           int boundSeconds) {
  const std::string base = testing::TempDir() + "run_" + std::to_string(getpid());
  spit(base + ".in", input);
  const std::string program = argv.front();
  const pid_t pid = spawn(std::move(argv), base + ".out", base + ".err", env, base + ".in");
  int status = 0;
  if (!waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, boundSeconds)) {
    ADD_FAILURE() << program << " did not end within " << boundSeconds << " s";
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, WIFSIGNALED(status) ? WTERMSIG(status) : 0,
          slurp(base + ".out"), slurp(base + ".err")};
}

std::vector<std::string> underOwnDisplay() { return {OWN_DISPLAY}; }

}  // namespace harness
#endif
