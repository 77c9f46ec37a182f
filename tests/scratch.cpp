// Every test program runs in a scratch folder of its own, made under the
// temporary folder it was given (TEST_TMPDIR, else TMPDIR, else the
// system's): testing::TempDir() names it, and the programs a test starts
// find it as their TMPDIR, so that two runs at once share no file. It is
// removed when every test of the program passed, and named when one failed.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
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

class ScratchFolder : public testing::EmptyTestEventListener {
 public:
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
