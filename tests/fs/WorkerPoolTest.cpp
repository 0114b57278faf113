#include "fs/WorkerPool.h"

#include <gtest/gtest.h>

#include "fs/SyncFolderScanner.h"
#include "fs/SyncFolderScannerHolder.h"

namespace {

TEST(WorkerPool, ThreadCountIsTheRequestOrOnePerOnlineProcessorAndAtLeastOne) {
  struct Case {
    int32_t requested;
    int64_t online;
    int32_t threads;
  };
  const Case cases[] = {{0, 1, 1}, {0, 8, 8}, {0, 0, 1}, {0, -1, 1}, {3, 8, 3}, {-2, 8, 1}};
  for (const Case& test : cases) {
    EXPECT_EQ(WorkerPool::ThreadCountFor(test.requested, test.online), test.threads)
        << test.requested << " " << test.online;
  }
  const WorkerPool pool("workers", 0, true);
  EXPECT_GE(pool.GetThreadCount(), 1);
  EXPECT_TRUE(pool.HasWorkerBlockPools());
}

TEST(SyncFolderScannerHolder, AScannerPerBridgeTypeMadeOnFirstUse) {
  SyncFolderScannerHolder holder(nullptr);
  SyncFolderScanner& first = SyncFolderScanner::Get(holder, 0);
  EXPECT_EQ(&SyncFolderScanner::Get(holder, 0), &first);
  EXPECT_EQ(SyncFolderScanner::Get(holder, 2).GetBridgeType(), 2);
  EXPECT_EQ(holder.GetScannerCount(), 2u);
}

}  // namespace
