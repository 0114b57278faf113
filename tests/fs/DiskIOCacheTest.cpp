#include "fs/DiskIOCache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

constexpr uint64_t kMiB = 1048576;

TEST(DiskIOCache, TheLimitIsTheSettingCappedAtAFifthOfTheMemoryButNotBelowFiftyMebibytes) {
  struct Case {
    int64_t settingMb;
    uint64_t memory;
    uint64_t limit;
  };
  const Case cases[] = {
      {200, 512 * kMiB, 107374182},  // a fifth of the memory caps the setting
      {30, 64 * kMiB, 31457280},     // a small setting stays whole on a small machine
      {500, 16384 * kMiB, 500 * kMiB},
      {500, 1024 * kMiB, 214748364},
      {80, 100 * kMiB, 50 * kMiB},  // the cap never goes below 50 MiB
      {500, 0, 50 * kMiB},          // memory unknown
      {0, 1024 * kMiB, 0},
      {-5, 1024 * kMiB, 0},
      {std::numeric_limits<int64_t>::max(), 1024 * kMiB, 214748364},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DiskIOCache::ComputeLimit(c.settingMb, c.memory), c.limit)
        << c.settingMb << " MiB of " << c.memory;
  }
}

}  // namespace
