#include "util/WorkerQueues.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "fs/WorkerPool.h"
#include "support/WaitFor.h"

namespace {

using Queues = WorkerQueues<uint64_t, uint64_t>;

// The owner's side without threads: the test takes batches and counts them
// done by hand, and runs the posted read passes itself.
class WorkerQueuesTest : public ::testing::Test {
 protected:
  std::unique_ptr<Queues> Make(size_t threads, size_t start = 0) {
    return std::make_unique<Queues>(
        threads, start,
        [this](uint64_t index, Queues::Queue& queue) {
          started.push_back(index);
          queueAt[index] = &queue;
        },
        [this] { ++postedReads; });
  }
  // Takes one batch of the queue and finishes it (output = input * 2).
  std::vector<uint64_t> Finish(size_t index, uint64_t limit = 524288) {
    Queues::Queue::Batch batch = queueAt.at(index)->TakeBatch(limit);
    std::vector<uint64_t> sequences;
    for (Queues::Item* item : batch.items) {
      item->output = item->input * 2;
      sequences.push_back(item->sequence);
    }
    queueAt.at(index)->AddDone(batch.items.size());
    lastReachedEnd = batch.reachedEnd;
    return sequences;
  }
  bool Read(Queues& queues, uint64_t budget = ~uint64_t{0}) {
    return queues.ReadPass(budget, [this](Queues::Item& item) {
      read.push_back(item.sequence);
      outputs.push_back(item.output);
    });
  }

  std::vector<uint64_t> started;
  std::map<uint64_t, Queues::Queue*> queueAt;
  int postedReads = 0;
  bool lastReachedEnd = false;
  std::vector<uint64_t> read;
  std::vector<uint64_t> outputs;
};

TEST_F(WorkerQueuesTest, OneThreadTakesEverythingInOrder) {
  auto queues = Make(1);
  for (uint64_t i = 0; i < 5; ++i) queues->Push(i + 10, 400000);
  EXPECT_EQ(started, std::vector<uint64_t>{0});
  EXPECT_EQ(postedReads, 1);
  // The second item brings the weight past the limit and ends the batch.
  EXPECT_EQ(Finish(0), (std::vector<uint64_t>{0, 1}));
  EXPECT_FALSE(lastReachedEnd);
  EXPECT_EQ(Finish(0), (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(Finish(0), (std::vector<uint64_t>{4}));
  EXPECT_TRUE(lastReachedEnd);
  EXPECT_TRUE(Finish(0).empty());
  EXPECT_TRUE(lastReachedEnd);
  EXPECT_TRUE(Read(*queues));
  EXPECT_EQ(read, (std::vector<uint64_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(outputs, (std::vector<uint64_t>{20, 22, 24, 26, 28}));
  EXPECT_FALSE(queues->IsBusy());
  EXPECT_EQ(postedReads, 1);
}

TEST_F(WorkerQueuesTest, AFinishedItemWaitsForTheUnfinishedOneBeforeIt) {
  auto queues = Make(3);
  // 300,000 each: two items fill a queue past the threshold.
  for (uint64_t i = 0; i < 6; ++i) queues->Push(uint64_t{i}, 300000);
  EXPECT_EQ(started, (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_EQ(Finish(1), (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(Finish(2), (std::vector<uint64_t>{4, 5}));
  EXPECT_FALSE(Read(*queues));
  EXPECT_TRUE(read.empty());
  EXPECT_EQ(postedReads, 2);  // the pass posted itself again

  EXPECT_EQ(Finish(0), (std::vector<uint64_t>{0, 1}));
  EXPECT_TRUE(Read(*queues));
  EXPECT_EQ(read, (std::vector<uint64_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_FALSE(queues->IsBusy());
}

TEST_F(WorkerQueuesTest, ABatchNeverJoinsSequencesThatWentElsewhereBetween) {
  auto queues = Make(2);
  // Each queue passes the threshold with every item it takes (its items are
  // still unread), so the writer alternates: queue 0 gets 0 and 2, queue 1
  // gets 1 and 3.
  queues->Push(0, 600000);
  queues->Push(1, 600000);
  queues->Push(2, 1);
  queues->Push(3, 1);
  EXPECT_EQ(Finish(0, ~uint64_t{0}), std::vector<uint64_t>{0});
  EXPECT_FALSE(lastReachedEnd);
  EXPECT_EQ(Finish(0, ~uint64_t{0}), std::vector<uint64_t>{2});
  EXPECT_TRUE(lastReachedEnd);
  EXPECT_EQ(Finish(1, ~uint64_t{0}), std::vector<uint64_t>{1});
  EXPECT_FALSE(lastReachedEnd);
  EXPECT_FALSE(Read(*queues));
  EXPECT_EQ(read, (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_EQ(Finish(1, ~uint64_t{0}), std::vector<uint64_t>{3});
  EXPECT_TRUE(Read(*queues));
  EXPECT_EQ(read, (std::vector<uint64_t>{0, 1, 2, 3}));
}

TEST_F(WorkerQueuesTest, AHeavyItemIsABatchOfItsOwn) {
  auto queues = Make(1);
  queues->Push(0, 2000000);
  queues->Push(1, 5);
  EXPECT_EQ(Finish(0), std::vector<uint64_t>{0});
  EXPECT_EQ(Finish(0), std::vector<uint64_t>{1});
}

TEST_F(WorkerQueuesTest, AfterEverythingIsReadTheReaderStartsAtTheWriteCursor) {
  auto queues = Make(3, 1);
  EXPECT_EQ(queues->GetWriteCursor(), 1u);
  queues->Push(0, 524288);  // queue 1 reaches the threshold
  queues->Push(1, 524288);  // queue 2 too
  EXPECT_EQ(queues->GetWriteCursor(), 0u);
  Finish(1);
  Finish(2);
  EXPECT_TRUE(Read(*queues));
  EXPECT_EQ(queues->GetReadCursor(), 0u);
  // The next item lies in queue 0 and is found by the first read there; its
  // queue was idle, so processing starts again.
  queues->Push(2, 1);
  EXPECT_EQ(started, (std::vector<uint64_t>{1, 2, 0}));
  Finish(0);
  EXPECT_TRUE(Read(*queues));
  EXPECT_EQ(read, (std::vector<uint64_t>{0, 1, 2}));
}

TEST_F(WorkerQueuesTest, LongReadsGoInSweepsAndAQueueWithWorkLeftIsNotStartedTwice) {
  auto queues = Make(1);
  for (uint64_t i = 0; i < 100; ++i) queues->Push(uint64_t{i}, 1);
  EXPECT_EQ(started.size(), 1u);  // the first job has the rest to take
  Finish(0);
  EXPECT_TRUE(Read(*queues, 3));  // at most three weight units a sweep
  ASSERT_EQ(read.size(), 100u);
  for (uint64_t i = 0; i < 100; ++i) EXPECT_EQ(read[i], i);
  queues->Push(100, 1);
  EXPECT_EQ(started.size(), 2u);
  // Even a budget of nothing reads one item a sweep.
  Finish(0);
  EXPECT_TRUE(Read(*queues, 0));
  EXPECT_EQ(read.back(), 100u);
}

// The job protocol over a real worker pool: each job takes one batch, works
// on it for a random while, counts it done and goes back to the pool (its
// worker thread, by the hint) until it reaches the end of its queue.
class WorkerQueuesPoolJob : public Worker::Job {
 public:
  WorkerQueuesPoolJob(WorkerPool* pool, Queues::Queue* queue, std::mt19937* random,
                      std::mutex* randomLock)
      : pool_(pool), queue_(queue), random_(random), randomLock_(randomLock) {}
  bool Execute() override {
    Queues::Queue::Batch batch = queue_->TakeBatch(524288);
    for (Queues::Item* item : batch.items) item->output = item->input * 3;
    uint32_t delayUs = 0;
    {
      std::lock_guard<std::mutex> hold(*randomLock_);
      delayUs = (*random_)() % 300;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs));  // uneven work
    const bool reachedEnd = batch.reachedEnd;
    queue_->AddDone(batch.items.size());
    EndActivity();
    if (reachedEnd) {
      delete this;
    } else {
      pool_->AddJob(std::unique_ptr<Worker::Job>(this));
    }
    return false;
  }
  bool Complete() override { return true; }
  int64_t GetWorkerHint() const override { return static_cast<int64_t>(queue_->GetIndex()); }

 private:
  WorkerPool* pool_;
  Queues::Queue* queue_;
  std::mt19937* random_;
  std::mutex* randomLock_;
};

TEST(WorkerQueuesOnPool, FourWorkersHandBackEverySequenceInOrder) {
  WorkerPool pool("workers", 4);
  pool.SetDefaultCompletionQueue(static_cast<int32_t>(pool.RegisterQueue([] {})));
  std::mt19937 random(58);
  std::mutex randomLock;
  // The owner's network thread is this test's thread: posted functions run
  // here in posting order.
  std::deque<std::function<void()>> posted;
  Queues* self = nullptr;
  std::vector<uint64_t> read;
  std::set<uint64_t> usedQueues;
  bool ordered = true;
  std::function<void()> readPass = [&] {
    self->ReadPass(524288, [&](Queues::Item& item) {
      ordered = ordered && item.sequence == read.size() && item.output == item.sequence * 3;
      read.push_back(item.sequence);
    });
  };
  Queues queues(
      static_cast<size_t>(pool.GetThreadCount()), 2,
      [&](uint64_t index, Queues::Queue& queue) {
        usedQueues.insert(index);
        posted.push_back([&pool, &queue, &random, &randomLock] {
          pool.AddJob(std::make_unique<WorkerQueuesPoolJob>(&pool, &queue, &random, &randomLock));
        });
      },
      [&] { posted.push_back(readPass); });
  self = &queues;

  constexpr uint64_t kItems = 3000;
  uint64_t pushed = 0;
  const bool drained = WaitFor([&] {
    // Pushes in bursts between read passes, heavy enough to use every queue.
    for (int i = 0; i < 40 && pushed < kItems; ++i, ++pushed) {
      uint32_t weight = 0;
      {
        std::lock_guard<std::mutex> hold(randomLock);
        weight = random() % 100000;
      }
      queues.Push(uint64_t{pushed}, weight);
    }
    std::deque<std::function<void()>> now;
    now.swap(posted);
    for (auto& function : now) function();
    return pushed == kItems && read.size() == kItems && !queues.IsBusy();
  });
  EXPECT_TRUE(drained);
  EXPECT_TRUE(ordered);
  EXPECT_EQ(read.size(), kItems);
  EXPECT_GE(usedQueues.size(), 3u);
  // Jobs that are still ending hold no item; stopping the pool is safe.
  pool.Stop();
}

}  // namespace
