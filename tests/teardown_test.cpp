// At FreeLibrary a Windows module's own teardowns run first, then the
// standard library's and the runtime's, as Microsoft's DLL detach does.
#include <gtest/gtest.h>
#include <windows.h>

#include <bit>
#include <string>

namespace {

TEST(WindowsTeardown, ModuleObjectsGoBeforeTheLibrarysAndRuntimesOwn) {
  HMODULE module = LoadLibraryA(FIXTURE_DIR "/teardown_probe.dll");
  ASSERT_NE(module, nullptr);
  using Report = void (*)(std::string*);
  auto report = std::bit_cast<Report>(GetProcAddress(module, "teardown_report"));
  ASSERT_NE(report, nullptr);
  std::string seen;
  report(&seen);
  ASSERT_TRUE(FreeLibrary(module));
  EXPECT_EQ(seen, "facet alive;names kept;struct TeardownProbe;facet deleted;");
}

}  // namespace
