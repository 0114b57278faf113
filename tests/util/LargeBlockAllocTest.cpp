#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/LogCapture.h"
#include "util/LargeBlockAlloc.h"

namespace {

constexpr char kNoPoolLine[] = "LBA: No pool available for worker";

TEST(LargeBlockAlloc, EveryWorkerThatAsksGetsTheEmptyPoolAndOneLine) {
  LargeBlockAlloc::Configure(10u << 20, 100, 2 * 1024, 500 * 1024);
  LogCapture capture(0x40008000);
  constexpr int kWorkers = 4;
  std::vector<std::thread> workers;
  std::atomic<int> emptyPools{0};
  for (int i = 0; i < kWorkers; ++i) {
    workers.emplace_back([&] {
      LargeBlockAlloc::Pool& pool = LargeBlockAlloc::AcquirePool(true);
      if (&pool == &LargeBlockAlloc::EmptyPool()) ++emptyPools;
      pool.Release();
    });
  }
  for (std::thread& worker : workers) worker.join();
  EXPECT_EQ(emptyPools.load(), kWorkers);
  EXPECT_EQ(capture.Lines(), std::vector<std::string>(kWorkers, kNoPoolLine));
}

TEST(LargeBlockAlloc, NoLineWithoutBothMaskBitsOrWhenNoPoolIsWanted) {
  {
    LogCapture capture(0x40000000);
    EXPECT_EQ(&LargeBlockAlloc::AcquirePool(true), &LargeBlockAlloc::EmptyPool());
    EXPECT_EQ(capture.Count(), 0u);
  }
  LogCapture capture(0xFFFFFFFF);
  EXPECT_EQ(&LargeBlockAlloc::AcquirePool(false), &LargeBlockAlloc::EmptyPool());
  EXPECT_EQ(capture.Count(), 0u);
}

TEST(LargeBlockAlloc, TheEmptyPoolHoldsNothing) {
  LargeBlockAlloc::Pool& pool = LargeBlockAlloc::EmptyPool();
  int local = 0;
  EXPECT_TRUE(pool.IsDrained());
  EXPECT_FALSE(pool.Contains(nullptr));
  EXPECT_FALSE(pool.Contains(&local));
  EXPECT_FALSE(pool.Free(&local));
  pool.Release();
  EXPECT_FALSE(pool.IsTaken());
}

TEST(LargeBlockAllocPool, ContainsIsTheHalfOpenRange) {
  static unsigned char region[4096];
  LargeBlockAlloc::Pool pool(region + 1024, 1024);
  struct Case {
    const unsigned char* pointer;
    bool inside;
  };
  const Case cases[] = {{region + 1023, false}, {region + 1024, true},  {region + 1500, true},
                        {region + 2047, true},  {region + 2048, false}, {nullptr, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(pool.Contains(c.pointer), c.inside) << (c.pointer - region);
    EXPECT_EQ(pool.Free(const_cast<unsigned char*>(c.pointer)), c.inside);
  }
}

TEST(LargeBlockAllocPool, ReleaseDrainsTheFreeListAndFreesThePool) {
  static unsigned char region[8192];
  LargeBlockAlloc::Pool pool(region, sizeof(region));
  ASSERT_TRUE(pool.TryAcquire());
  EXPECT_FALSE(pool.TryAcquire());
  // More than one drain batch.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(pool.Free(region + 64 * i));
  EXPECT_FALSE(pool.IsDrained());
  pool.Release();
  EXPECT_TRUE(pool.IsDrained());
  EXPECT_FALSE(pool.IsTaken());
  EXPECT_TRUE(pool.TryAcquire());
}

TEST(LargeBlockAllocPool, OnlyOneOfManyRacingWorkersTakesThePool) {
  static unsigned char region[1024];
  LargeBlockAlloc::Pool pool(region, sizeof(region));
  std::atomic<int> winners{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 8; ++i) {
    workers.emplace_back([&] {
      if (pool.TryAcquire()) ++winners;
    });
  }
  for (std::thread& worker : workers) worker.join();
  EXPECT_EQ(winners.load(), 1);
}

}  // namespace
