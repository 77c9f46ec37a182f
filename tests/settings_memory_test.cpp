// What reading and keeping a large settings file costs in memory: a small
// multiple of its size, whatever its lines hold. Counted by the heap itself:
// this program replaces operator new.
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include "child_process.h"
#include "files/settings_file.h"
#include "host_harness.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {
std::atomic<long> gInUse{0}, gPeak{0};
void counted(long bytes) {
  const long now = gInUse.fetch_add(bytes) + bytes;
  for (long peak = gPeak.load(); now > peak && !gPeak.compare_exchange_weak(peak, now);) {
  }
}
}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  counted(static_cast<long>(malloc_usable_size(p)));
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  if (p) counted(-static_cast<long>(malloc_usable_size(p)));
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

constexpr std::size_t kSize = sandbox::kMaxSettingsFileBytes;

struct Large {
  const char* name;
  std::string (*text)();
};
void PrintTo(const Large& c, std::ostream* os) { *os << c.name; }
class SettingsMemory : public ::testing::TestWithParam<Large> {};

// Opened, then a change merged in at the end, as a run does; the heap's
// peak over what it held before stays under three times the file.
TEST_P(SettingsMemory, IsASmallMultipleOfTheFile) {
  const std::string file = testing::TempDir() + "large.cfg";
  harness::spit(file, GetParam().text());
  ASSERT_EQ(std::filesystem::file_size(file), kSize);
  const long before = gInUse.load();
  gPeak = before;
  {
    const auto kept = sandbox::SettingsFile::open({file, std::filesystem::absolute(file)}, nullptr);
    kept.update({{"cool_distance", "20"}}, nullptr);
  }
  const long peak = gPeak.load() - before;
  EXPECT_LE(peak, static_cast<long>(3 * kSize)) << peak / (1 << 20) << " MiB for a file of " << (kSize >> 20) << " MiB";
  EXPECT_TRUE(harness::slurp(file).ends_with("cool_distance \"20\"\n"));
  std::filesystem::remove(file);
}

const Large kLarge[] = {
    {"OneLongComment", [] { return "#" + std::string(kSize - 2, 'x') + "\n"; }},
    {"BlankLines", [] { return std::string(kSize, '\n'); }},
    {"OneNameSetAgainAndAgain",
     [] {
       std::string s;
       for (s.reserve(kSize); s.size() < kSize;) s += "a 1\n";
       return s;
     }},
};
INSTANTIATE_TEST_SUITE_P(Settings, SettingsMemory, ::testing::ValuesIn(kLarge),
                         [](const ::testing::TestParamInfo<Large>& row) { return std::string(row.param.name); });

}  // namespace
