/*
 * Drives a buffer pool that answers each request through a callback and queues requests once the
 * bytes in use reach a limit. The fixture's Request stores what the callback receives in granted_,
 * and Release finds a stored buffer by name and hands it back, which may grant waiting requests
 * before it returns. Everything runs on the test thread, so the tests can check grants right after
 * each call. The limit can be changed while the pool is in use.
 */
#include "fs/IndexingBufferPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/SharedBufferPool.h"
#include "fs/DiskBuffer.h"
#include "support/LogCapture.h"

namespace {

constexpr uint64_t kPoolMiB = 1048576;

// A pool over a limit setting of its own, and the buffers it granted, in
// grant order, with the name of their request.
class IndexingBufferPoolTest : public ::testing::Test {
 protected:
  struct Grant {
    std::string name;
    std::shared_ptr<DiskBuffer> buffer;
  };

  // The callback may run later, inside a Release of another buffer, so it captures the name by
  // value.
  void Request(const std::string& name, uint64_t size) {
    pool_.RequestBuffer(size, [this, name](std::shared_ptr<DiskBuffer> buffer) {
      granted_.push_back({name, std::move(buffer)});
    });
  }
  void Release(const std::string& name) {
    for (const Grant& grant : granted_) {
      // Returns without touching grant again: the release may run callbacks that append to
      // granted_ and so invalidate the loop's reference. Released grants stay in the list, so a
      // reused name would find the older one.
      if (grant.name == name) return pool_.ReleaseBuffer(*grant.buffer);
    }
    ADD_FAILURE() << name << " was not granted";
  }
  std::string GrantedNames() const {
    std::string names;
    for (const Grant& grant : granted_) names += grant.name + " ";
    return names;
  }

  // Declared before pool_, which is constructed from it.
  std::atomic<int32_t> limitMb_{128};
  IndexingBufferPool pool_{limitMb_};
  std::vector<Grant> granted_;
};

TEST_F(IndexingBufferPoolTest, BuffersAreCountedPageRoundedAndViewedAtTheirRequestedSize) {
  struct Case {
    uint64_t size;
    uint64_t counted;
  };
  // Counted sizes round up to 4096-byte pages: 4097 bytes take two pages, 8192, while 2097152 is
  // already a multiple and stays as it is.
  const Case cases[] = {{1, 4096}, {4096, 4096}, {4097, 8192}, {2097152, 2097152}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    granted_.clear();
    Request("a", c.size);
    ASSERT_EQ(granted_.size(), 1u) << "granted at once";
    const DiskBuffer& buffer = *granted_[0].buffer;
    EXPECT_EQ(buffer.GetBegin(), 0u);
    EXPECT_EQ(buffer.GetEnd(), c.size);
    EXPECT_EQ(buffer.GetStorage()->Tag(), 0);
    EXPECT_EQ(pool_.GetBytesInUse(), c.counted);
    Release("a");
    EXPECT_TRUE(pool_.IsIdle());
  }
}

TEST_F(IndexingBufferPoolTest, OneGrantMayPassTheLimitThenRequestsWaitInOrder) {
  // 127 MiB out: the next 2 MiB still go, at once.
  for (int i = 0; i < 127; ++i) Request("m" + std::to_string(i), kPoolMiB);
  // The limit is compared with what is already out, not with the sum: 127 is below 128, so the
  // grant goes through and leaves 129 MiB in use.
  Request("big", 2 * kPoolMiB);
  EXPECT_EQ(pool_.GetBytesInUse(), 129 * kPoolMiB);
  Request("A", 3000);
  Request("B", 5000);
  Request("C", 1);
  EXPECT_EQ(granted_.size(), 128u);
  EXPECT_EQ(pool_.GetQueuedCount(), 3u);

  Release("m0");  // 128 MiB: at the limit, still waiting
  EXPECT_EQ(pool_.GetQueuedCount(), 3u);
  Release("big");  // room for all three, granted in queue order on this thread
  ASSERT_EQ(granted_.size(), 131u);
  EXPECT_EQ(pool_.GetQueuedCount(), 0u);
  // The 127 small grants and "big" fill indexes 0 to 127, so the waiters start at 128.
  const uint64_t ends[] = {3000, 5000, 1};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(granted_[128 + i].name, std::string(1, static_cast<char>('A' + i)));
    EXPECT_EQ(granted_[128 + i].buffer->GetEnd(), ends[i]);
  }
  // 129 MiB less the 1 and 2 MiB released leaves 126, plus the three waiters rounded up to pages.
  EXPECT_EQ(pool_.GetBytesInUse(), 126 * kPoolMiB + 4096 + 8192 + 4096);
  EXPECT_FALSE(pool_.IsIdle());
}

TEST_F(IndexingBufferPoolTest, LimitsBelowOneBufferOrBeyond32BitsStillGrant) {
  struct Case {
    int32_t limitMb;
    size_t grantedAtOnce;  // of three 2 MiB requests
  };
  const Case cases[] = {
      {0, 1},     // one at a time
      {-5, 1},    // one at a time
      {1, 1},     // one at a time
      {2048, 3},  // 2^31 bytes: negative in 32 bits
      {4096, 3},  // 2^32 bytes: 0 in 32 bits
      {INT32_MAX, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limitMb);
    limitMb_ = c.limitMb;
    granted_.clear();
    for (const char* name : {"x", "y", "z"}) Request(name, 2 * kPoolMiB);
    // With nothing in use the first request passes even a zero or negative limit, so no request
    // can wait forever on an idle pool.
    EXPECT_EQ(granted_.size(), c.grantedAtOnce);
    while (!granted_.empty()) {
      // Holds the buffer past the erase, which destroys the stored grant. Erasing first also keeps
      // the list consistent when the release appends the next waiter's grant.
      const std::shared_ptr<DiskBuffer> buffer = granted_.front().buffer;
      granted_.erase(granted_.begin());
      pool_.ReleaseBuffer(*buffer);
    }
    EXPECT_TRUE(pool_.IsIdle()) << "every request was granted in turn";
  }
}

TEST_F(IndexingBufferPoolTest, ABufferThatCannotBeAllocatedArrivesEmptyAndCountsNothing) {
  Request("first", kPoolMiB);
  // The callback still runs, with a buffer object that has no data, so a requester has to test
  // IsEmpty.
  Request("huge", SharedBufferPool::kMaxRequest + 1);
  ASSERT_EQ(granted_.size(), 2u);
  const DiskBuffer& huge = *granted_[1].buffer;
  EXPECT_TRUE(huge.IsEmpty());
  EXPECT_EQ(huge.Data(), nullptr);
  EXPECT_EQ(huge.Size(), 0u);
  EXPECT_EQ(pool_.GetBytesInUse(), kPoolMiB);
  Release("huge");
  EXPECT_EQ(pool_.GetBytesInUse(), kPoolMiB);

  // A waiter that fails lets the next waiter in.
  limitMb_ = 1;
  // 1 MiB is in use at a 1 MiB limit, so even a request that cannot succeed has to queue.
  Request("huge again", SharedBufferPool::kMaxRequest + 1);
  Request("after", 10);
  EXPECT_EQ(pool_.GetQueuedCount(), 2u);
  Release("first");
  EXPECT_EQ(GrantedNames(), "first huge huge again after ");
  EXPECT_TRUE(granted_[2].buffer->IsEmpty());
  EXPECT_EQ(pool_.GetBytesInUse(), 4096u);
}

TEST_F(IndexingBufferPoolTest, CallbacksMayRequestAndReleaseAgain) {
  limitMb_ = 1;
  std::shared_ptr<DiskBuffer> inner;
  // Both calls are made from inside a callback; a pool that held a plain mutex while calling back
  // would hang here. The release grants the inner request before the outer RequestBuffer returns.
  pool_.RequestBuffer(kPoolMiB, [this, &inner](std::shared_ptr<DiskBuffer> outer) {
    pool_.RequestBuffer(100, [&inner](std::shared_ptr<DiskBuffer> buffer) { inner = buffer; });
    EXPECT_FALSE(inner) << "waits behind the outer buffer";
    pool_.ReleaseBuffer(*outer);
  });
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->GetEnd(), 100u);
  pool_.ReleaseBuffer(*inner);
  EXPECT_TRUE(pool_.IsIdle());
}

TEST_F(IndexingBufferPoolTest, IdleChecksReportWithoutStopping) {
  {
    LogCapture log;
    pool_.AssertIdleAtStart();
    pool_.AssertIdleAtStop();
    EXPECT_FALSE(log.Contains("assert failed"));
  }
  Request("held", 1);
  LogCapture log;
  pool_.AssertIdleAtStart();
  pool_.AssertIdleAtStop();
  // One line from each check, and the test is still running: a failed check logs and returns.
  EXPECT_EQ(log.Count(), 2u);
  EXPECT_TRUE(log.Contains("assert failed"));
  Release("held");
}

}  // namespace
