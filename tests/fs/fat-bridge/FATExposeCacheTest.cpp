#include "fs/fat-bridge/FATExposeCache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/FakeMonotonicSeconds.h"
#include "support/LogCapture.h"

namespace {

constexpr uint32_t kAllLogs = 0xFFFFFFFF;

TEST(FATExposeCacheTest, TheCacheLogsItsIntervalAndPatternsWhenMade) {
  LogCapture capture(kAllLogs);
  FATExposeCache cache("*.fat\r\n*.log\n\nbuild\r", 300);
  EXPECT_EQ(capture.Lines(), (std::vector<std::string>{
                                 "FAT: init: expose interval = 300",
                                 "FAT: ++++++++++++++++++++++++++++",
                                 "FAT: *.fat",
                                 "FAT: *.log",
                                 "FAT: build",
                                 "FAT: ++++++++++++++++++++++++++++",
                             }));
}

TEST(FATExposeCacheTest, ValuesAreRefreshedOncePerInterval) {
  FakeMonotonicSeconds clock;
  FATExposeCache cache("*.fat", 300);
  LogCapture capture(kAllLogs);
  const std::string path = "/data/file.fat";
  const int64_t mtime0 = 1700000000;

  // Second 0: the first exposure captures the real values.
  FATExposeCache::Exposed exposed = cache.Expose(path, mtime0, 10);
  EXPECT_TRUE(exposed.valid);
  EXPECT_EQ(exposed.mtime, mtime0);
  EXPECT_EQ(exposed.size, 10u);
  EXPECT_EQ(capture.Lines(),
            std::vector<std::string>{"FAT: expose \"/data/file.fat\": [1700000000/10]"});

  // The file changed at second 100; at 150 and 299 the values of second 0.
  for (int64_t second : {150, 299}) {
    clock.Advance(second - (clock.Now() - 946090000));
    exposed = cache.Expose(path, mtime0 + 100, 25);
    EXPECT_EQ(exposed.mtime, mtime0) << second;
    EXPECT_EQ(exposed.size, 10u) << second;
  }
  EXPECT_EQ(capture.Count(), 1u);

  // At 300 the current values, with one line.
  clock.Advance(1);
  exposed = cache.Expose(path, mtime0 + 100, 25);
  EXPECT_EQ(exposed.mtime, mtime0 + 100);
  EXPECT_EQ(exposed.size, 25u);
  EXPECT_EQ(capture.Count(), 2u);
  EXPECT_EQ(capture.Lines()[1], "FAT: expose \"/data/file.fat\": [1700000100/25]");
}

TEST(FATExposeCacheTest, PathsThatMatchNoPatternAreNotExposed) {
  FakeMonotonicSeconds clock;
  LogCapture capture(kAllLogs);
  FATExposeCache none("", 300);
  FATExposeCache some("*.fat", 300);
  capture.Clear();
  EXPECT_FALSE(none.Expose("/data/file.fat", 1, 2).valid);
  EXPECT_FALSE(some.Expose("/data/file.txt", 1, 2).valid);
  EXPECT_FALSE(some.Expose("/data/file.fat.txt", 1, 2).valid);
  EXPECT_EQ(capture.Count(), 0u);
}

TEST(FATExposeCacheTest, EntriesOlderThanTwoIntervalsGoAtASweep) {
  FakeMonotonicSeconds clock;
  FATExposeCache cache("*.fat", 300);
  LogCapture capture(kAllLogs);
  // The first exposure sweeps at once (the last sweep is at 0).
  cache.Expose("/old.fat", 1, 1);
  clock.Advance(600);
  cache.Expose("/young.fat", 2, 2);
  // 1499 seconds after the first sweep: none yet, though /old.fat is old.
  clock.Advance(899);
  cache.Expose("/young.fat", 2, 2);
  EXPECT_FALSE(capture.Contains("remove from cache"));
  // 1500: the sweep drops /old.fat (exposed 1500 seconds ago) and keeps
  // /young.fat (exposed again at 1499, its interval being over).
  clock.Advance(1);
  cache.Expose("/other.fat", 3, 3);
  EXPECT_TRUE(capture.Contains("FAT: remove from cache \"/old.fat\""));
  EXPECT_FALSE(capture.Contains("FAT: remove from cache \"/young.fat\""));
  // The next exposure of a dropped path captures fresh values.
  capture.Clear();
  const FATExposeCache::Exposed again = cache.Expose("/old.fat", 7, 70);
  EXPECT_EQ(again.mtime, 7);
  EXPECT_EQ(again.size, 70u);
  EXPECT_TRUE(capture.Contains("FAT: expose \"/old.fat\": [7/70]"));
}

}  // namespace
