#include "core/SyncMessageQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr size_t kRing = SyncMessageQueue::kRingSize;
constexpr size_t kBatch = SyncMessageQueue::kBatchSize;

// What a function saw when it ran.
struct RunRecord {
  size_t index;
  size_t pendingAtRun;
};

TEST(SyncMessageQueue, OneMoreThanTheRingSpillsAndAllRunInPostingOrderABatchAtATime) {
  SyncMessageQueue queue;
  std::vector<RunRecord> runs;
  bool lateRan = false;
  constexpr size_t kPosted = kRing + 1;
  for (size_t i = 0; i < kPosted; ++i) {
    queue.Post([&queue, &runs, &lateRan, i] {
      runs.push_back({i, queue.PendingCount()});
      // Posted during the drain: waits for the next one.
      if (i == 0) queue.Post([&lateRan] { lateRan = true; });
    });
  }
  EXPECT_EQ(queue.RingCount(), kRing);
  EXPECT_EQ(queue.OverflowCount(), 1u);

  queue.Drain();
  ASSERT_EQ(runs.size(), kPosted);
  for (size_t i = 0; i < kPosted; ++i) {
    EXPECT_EQ(runs[i].index, i);
    // Nothing leaves the queue while a batch runs; each batch takes 32.
    const size_t taken = std::min((i / kBatch + 1) * kBatch, kPosted);
    EXPECT_EQ(runs[i].pendingAtRun, kPosted - taken + (i == 0 ? 0 : 1)) << i;
  }
  EXPECT_FALSE(lateRan);
  EXPECT_EQ(queue.PendingCount(), 1u);

  queue.Drain();
  EXPECT_TRUE(lateRan);
  EXPECT_EQ(queue.PendingCount(), 0u);
}

TEST(SyncMessageQueue, AfterABatchLeftTheRingTheNextPostStillQueuesBehindTheOverflow) {
  SyncMessageQueue queue;
  std::vector<size_t> order;
  size_t ringAfterFirstBatch = 0;
  size_t overflowAfterFirstBatch = 0;
  for (size_t i = 0; i <= kRing; ++i) {
    if (i == 0) {
      queue.Post([&] {
        order.push_back(0);
        ringAfterFirstBatch = queue.RingCount();
        overflowAfterFirstBatch = queue.OverflowCount();
      });
    } else {
      queue.Post([&order, i] { order.push_back(i); });
    }
  }
  queue.Drain();
  EXPECT_EQ(ringAfterFirstBatch, kRing - kBatch);
  EXPECT_EQ(overflowAfterFirstBatch, 1u);
  ASSERT_EQ(order.size(), kRing + 1);
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
}

TEST(SyncMessageQueue, EachFunctionIsDestroyedBeforeTheNextRuns) {
  SyncMessageQueue queue;
  auto first = std::make_shared<int>(1);
  std::weak_ptr<int> watch = first;
  bool firstGoneWhenSecondRan = false;
  queue.Post([first = std::move(first)] {});
  queue.Post([&] { firstGoneWhenSecondRan = watch.expired(); });
  queue.Drain();
  EXPECT_TRUE(firstGoneWhenSecondRan);
}

// Destroys queued functions; a function whose destruction posts again must
// not deadlock, and what it posts stays queued.
TEST(SyncMessageQueue, ClearDestroysWithoutRunningAndADestructorMayPost) {
  SyncMessageQueue queue;
  bool ran = false;
  struct PostsWhenDestroyed {
    SyncMessageQueue* queue;
    ~PostsWhenDestroyed() {
      queue->Post([] {});
    }
  };
  auto poster = std::make_shared<PostsWhenDestroyed>(PostsWhenDestroyed{&queue});
  for (size_t i = 0; i < kRing + 10; ++i) queue.Post([&ran] { ran = true; });
  queue.Post([poster = std::move(poster)] {});
  queue.Clear();
  EXPECT_FALSE(ran);
  EXPECT_EQ(queue.RingCount(), 1u);
  EXPECT_EQ(queue.OverflowCount(), 0u);
}

}  // namespace

namespace {

// Posts that follow one another, on one thread or across threads told by the
// previous poster, run in that order, while other threads flood the queue so
// that it keeps passing between ring and overflow queue.
TEST(SyncMessageQueue, PostsThatFollowEachOtherAcrossThreadsKeepTheirOrderUnderLoad) {
  SyncMessageQueue queue;
  constexpr int kChainThreads = 3;
  constexpr int64_t kChainLength = 6000;
  constexpr int kFloodThreads = 3;
  std::atomic<int64_t> turn{0};
  std::atomic<bool> chainDone{false};
  // Set once the flooding threads are joined: until then one of them may
  // still post, so the consumer drains on.
  std::atomic<bool> floodDone{false};
  std::vector<int64_t> chainSeen;  // written by the consumer alone
  std::atomic<int64_t> floodRan{0};
  std::atomic<int64_t> floodPosted{0};

  std::thread consumer([&] {
    while (!floodDone.load() || static_cast<int64_t>(chainSeen.size()) < kChainLength ||
           floodRan.load() < floodPosted.load()) {
      // Each drain begins with the ring full and the overflow queue in use.
      while (!chainDone.load() && queue.OverflowCount() == 0) std::this_thread::yield();
      queue.Drain();
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kFloodThreads; ++t) {
    threads.emplace_back([&] {
      while (!chainDone.load()) {
        if (queue.OverflowCount() > kRing) {
          std::this_thread::yield();
          continue;
        }
        floodPosted.fetch_add(1);
        queue.Post([&floodRan] { floodRan.fetch_add(1); });
      }
    });
  }
  for (int t = 0; t < kChainThreads; ++t) {
    threads.emplace_back([&, t] {
      for (;;) {
        const int64_t next = turn.load(std::memory_order_acquire);
        if (next >= kChainLength) return;
        if (next % kChainThreads != t) {
          std::this_thread::yield();
          continue;
        }
        queue.Post([&chainSeen, next] { chainSeen.push_back(next); });
        turn.store(next + 1, std::memory_order_release);
      }
    });
  }
  for (int t = kFloodThreads; t < kFloodThreads + kChainThreads; ++t) threads[t].join();
  chainDone.store(true);
  for (int t = 0; t < kFloodThreads; ++t) threads[t].join();
  floodDone.store(true);
  consumer.join();
  ASSERT_EQ(chainSeen.size(), static_cast<size_t>(kChainLength));
  for (int64_t i = 0; i < kChainLength; ++i) ASSERT_EQ(chainSeen[i], i);
  EXPECT_EQ(floodRan.load(), floodPosted.load());
  EXPECT_EQ(queue.PendingCount(), 0u);
}

}  // namespace
