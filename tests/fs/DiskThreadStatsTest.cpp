#include "fs/DiskThreadStats.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

DiskThreadStats* StatsOfANewThread() {
  DiskThreadStats* seen = nullptr;
  std::thread([&seen] { seen = GetThreadDiskStats(); }).join();
  return seen;
}

TEST(DiskThreadStats, ThreadsThatAreNotDiskThreadsShareOneBlock) {
  DiskThreadStats* shared = GetThreadDiskStats();
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(StatsOfANewThread(), shared);
}

TEST(DiskThreadStats, ADiskThreadCountsIntoItsOwnBlockUntilItGivesItBack) {
  DiskThreadStats* shared = GetThreadDiskStats();
  DiskThreadStats own;
  std::thread([&] {
    SetThreadDiskStats(&own);
    EXPECT_EQ(GetThreadDiskStats(), &own);
    GetThreadDiskStats()->rate.Add(10, 20);
    SetThreadDiskStats(nullptr);
    EXPECT_EQ(GetThreadDiskStats(), shared);
  }).join();
  // The block belongs to that thread alone: others still share theirs.
  EXPECT_EQ(GetThreadDiskStats(), shared);
  EXPECT_EQ(StatsOfANewThread(), shared);
  EXPECT_EQ(own.rate.Update(), std::make_pair(uint64_t{10}, uint64_t{20}));
}

}  // namespace
