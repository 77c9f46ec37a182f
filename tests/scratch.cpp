// Every test program runs in a scratch folder of its own, made under the
// temporary folder it was given (TEST_TMPDIR, else TMPDIR, else the
// system's): testing::TempDir() names it, and the programs a test starts
// find it as their TMPDIR, so that two runs at once share no file. It is
// removed when every test of the program passed, and named when one failed.
// When a test ends, whatever it started and left running (a sandbox, its
// worker, an Xvfb: the whole tree under this process) is ended with it.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <process.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <vector>
#endif

namespace {

void setEnv(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  setenv(name, value.c_str(), 1);
#endif
}

int processId() {
#ifdef _WIN32
  return _getpid();
#else
  return getpid();
#endif
}

#ifndef _WIN32
// The processes under this one, as /proc tells their parents.
std::vector<pid_t> descendants() {
  std::multimap<pid_t, pid_t> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Read as a system call does: a process that has just ended is an
    // error here, not an exception.
    std::string stat(4096, '\0');
    const int fd = open((entry.path() / "stat").c_str(), O_RDONLY);
    if (fd < 0) continue;
    const ssize_t n = read(fd, stat.data(), stat.size());
    close(fd);
    if (n <= 0) continue;
    stat.resize(static_cast<std::size_t>(n));
    const auto afterName = stat.rfind(") ");
    if (afterName == std::string::npos) continue;
    std::istringstream rest(stat.substr(afterName + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (state != "Z") children.emplace(parent, static_cast<pid_t>(std::stol(name)));
  }
  std::vector<pid_t> out;
  std::vector<pid_t> todo{getpid()};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    for (auto [it, end] = children.equal_range(p); it != end; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}
#endif

// Ends every process the test left running, the deepest too: a parent
// killed first would leave its children to init, out of reach.
void endWhatTheTestStarted(const testing::TestInfo& test) {
#ifndef _WIN32
  for (int round = 0; round < 10; ++round) {
    const std::vector<pid_t> left = descendants();
    if (left.empty()) return;
    for (pid_t p : left) kill(p, SIGSTOP);  // none can start another meanwhile
    for (pid_t p : left) kill(p, SIGKILL);
    if (round == 0)
      std::fprintf(stderr, "%s.%s left %zu processes running; ended\n", test.test_suite_name(), test.name(),
                   left.size());
  }
#else
  (void)test;
#endif
}

class ScratchFolder : public testing::EmptyTestEventListener {
 public:
  void OnTestEnd(const testing::TestInfo& test) override { endWhatTheTestStarted(test); }
  void OnTestProgramStart(const testing::UnitTest&) override {
    const std::filesystem::path base = testing::TempDir();
    // A name of the program's own, and of this process: one per test, as ctest runs them.
    const testing::TestInfo* first = nullptr;
    const auto* unit = testing::UnitTest::GetInstance();
    for (int s = 0; s < unit->total_test_suite_count() && !first; ++s)
      for (int t = 0; t < unit->GetTestSuite(s)->total_test_count() && !first; ++t)
        if (unit->GetTestSuite(s)->GetTestInfo(t)->should_run()) first = unit->GetTestSuite(s)->GetTestInfo(t);
    std::string name = first ? std::string(first->test_suite_name()) + "." + first->name() : "none";
    for (char& c : name)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') c = '_';
    dir_ = base / ("kelvora-" + name.substr(0, 80) + "-" + std::to_string(processId()));
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    if (ec) {
      std::fprintf(stderr, "scratch folder %s: %s\n", dir_.string().c_str(), ec.message().c_str());
      std::exit(1);
    }
    setEnv("TEST_TMPDIR", dir_.string());
    setEnv("TMPDIR", dir_.string());
  }
  void OnTestProgramEnd(const testing::UnitTest& unit) override {
    if (unit.Passed()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    } else {
      std::fprintf(stderr, "scratch folder kept: %s\n", dir_.string().c_str());
    }
  }

 private:
  std::filesystem::path dir_;
};

const bool registered = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new ScratchFolder);
  return true;
}();

}  // namespace
