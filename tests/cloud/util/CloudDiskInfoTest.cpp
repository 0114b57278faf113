/*
 * Checks that CloudDiskInfo numbers storage by provider and root, so the key and the slashes after
 * the scheme do not matter. The first half compares numbers drawn one after another on one thread;
 * the second lets eight threads ask for the same fifty roots and compares what each of them got.
 */
#include "cloud/util/CloudDiskInfo.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Numbers are the process's: this test owns the first one only when it runs
// first, so it reads the next number off a root no other test uses.
TEST(CloudDiskInfoTest, EveryRootHasItsOwnNumberFromEightThreads) {
  const int64_t first = CloudDiskInfo("cloud://s3/disk-info/bucket-a/x", false).id;
  EXPECT_GE(first, 34359738369);
  EXPECT_EQ(CloudDiskInfo("cloud://s3/disk-info/bucket-a/y", false).id, first);
  EXPECT_EQ(CloudDiskInfo("cloud:/s3/disk-info/bucket-a", false).id, first);
  // Holds only while no other new root is numbered between the first line and this one, so a path
  // with a new root must not be added above it.
  EXPECT_EQ(CloudDiskInfo("cloud://s3/disk-info/bucket-b", false).id, first + 1);
  EXPECT_EQ(CloudDiskInfo("cloud://s3/disk-info", false).id,
            CloudDiskInfo("cloud://s3/other-region", false).id)
      << "paths without a root share the one of their root text";
  const CloudDiskInfo info("cloud://azure/disk-info/c", false);
  EXPECT_EQ(info.type, DiskInfoImplBase::kTypeCloud);
  EXPECT_EQ(info.capacity, CloudDiskInfo::kUnlimited);
  EXPECT_EQ(info.deviceId, UINT64_MAX);

  std::vector<std::thread> threads;
  // Sized before the threads start, so the outer vector never reallocates and each thread appends
  // to its own slot without a lock.
  std::vector<std::vector<int64_t>> seen(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &seen] {
      for (int root = 0; root < 50; ++root) {
        seen[static_cast<size_t>(t)].push_back(
            CloudDiskInfo("cloud://gs/threads/b" + std::to_string(root) + "/k", false).id);
      }
    });
  }
  // The joins must come before the reads below, which take no lock.
  for (std::thread& thread : threads) thread.join();
  std::set<int64_t> distinct(seen[0].begin(), seen[0].end());
  EXPECT_EQ(distinct.size(), 50u);
  for (const auto& list : seen) EXPECT_EQ(list, seen[0]);
}

}  // namespace
