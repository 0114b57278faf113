/*
 * Jobs given to a pool are spread over its workers, run there, and completed by whoever drains
 * their queue; these tests check each stage, and what a stopped pool does instead. The jobs set no
 * completion queue of their own, so a test registers one and makes it the default before adding
 * jobs. Completion needs a drain, so a test drains inside the condition it waits on, or on a
 * second thread when it blocks. JobGroup and the scanner holder are covered too.
 */
#include "fs/WorkerPool.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "fs/JobGroup.h"
#include "fs/SyncFolderScanner.h"
#include "fs/SyncFolderScannerHolder.h"
#include "support/WaitFor.h"

namespace {

TEST(WorkerPool, ThreadCountIsTheRequestOrOnePerOnlineProcessorAndAtLeastOne) {
  struct Case {
    int32_t requested;
    int64_t online;
    int32_t threads;
  };
  // A positive request wins over the processor count: 3 with 8 online gives 3. Zero asks for one
  // thread per processor, and a count of 0 or -1 still gives 1. A negative request is not treated
  // like zero: -2 with 8 online gives 1.
  const Case cases[] = {{0, 1, 1}, {0, 8, 8}, {0, 0, 1}, {0, -1, 1}, {3, 8, 3}, {-2, 8, 1}};
  for (const Case& test : cases) {
    EXPECT_EQ(WorkerPool::ThreadCountFor(test.requested, test.online), test.threads)
        << test.requested << " " << test.online;
  }
  // The processor count of the machine is not known here, so only the lower bound can be checked.
  const WorkerPool pool("workers", 0, false);
  EXPECT_GE(pool.GetThreadCount(), 1);
  EXPECT_FALSE(pool.HasWorkerBlockPools());
}

TEST(WorkerPool, DispatchTakesTheHintedWorkerOrTheFirstIdleOrLeastLoaded) {
  struct Case {
    int64_t hint;
    // One load figure for each worker; the size of the list is the number of workers.
    std::vector<int64_t> queued;
    size_t chosen;
  };
  // A hint of -1 leaves the choice to the load, and the first of equal loads wins: {3, 1, 1} gives
  // 1. Other hints ignore the load, so hint 0 takes worker 0 despite its 9 queued jobs. Hints
  // outside the range must still give a valid index: 7 and -5 both give 3 of four workers.
  const Case cases[] = {
      {-1, {2, 0, 1}, 1},   {-1, {3, 1, 1}, 1},   {-1, {0, 0, 0}, 0},    {-1, {3, 2, 1, 4}, 2},
      {2, {0, 0, 0, 0}, 2}, {7, {0, 0, 0, 0}, 3}, {-5, {0, 0, 0, 0}, 3}, {0, {9, 0}, 0},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(WorkerPool::ChooseWorker(test.hint, test.queued), test.chosen) << test.hint;
  }
}

// Records the name of the thread it ran on.
class ThreadNameJob : public Worker::Job {
 public:
  ThreadNameJob(int64_t hint, std::string* name, std::atomic<int>* done)
      : hint_(hint), name_(name), done_(done) {}
  bool Execute() override {
    // Linux limits thread names to 16 bytes, including the terminating null.
    char buffer[16] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof(buffer));
    *name_ = buffer;
    return true;
  }
  bool Complete() override {
    // Counted at completion, after Execute has written the name, so a test that has seen the count
    // may read the name.
    done_->fetch_add(1);
    return true;
  }
  int64_t GetWorkerHint() const override { return hint_; }

 private:
  const int64_t hint_;
  std::string* name_;
  std::atomic<int>* done_;
};

std::string ThreadName(const Worker& worker) {
  char name[16];
  // Must match the name a worker gives its thread; a short id of 0x2a gives "mw 002a".
  snprintf(name, sizeof(name), "mw %04x", worker.ShortId());
  return name;
}

TEST(WorkerPool, HintedJobsRunOnTheirWorkersAndCompleteWhereTheQueueIsDrained) {
  auto pool = std::make_shared<WorkerPool>("workers", 4, false);
  ASSERT_EQ(pool->GetThreadCount(), 4);
  // The first queue registered has id 0, which the DrainQueue(0) calls below rely on.
  pool->SetDefaultCompletionQueue(static_cast<int32_t>(pool->RegisterQueue(nullptr)));
  const int64_t hints[] = {2, 7, -5};
  const size_t expected[] = {2, 3, 3};
  std::string names[3];
  std::atomic<int> done{0};
  for (size_t i = 0; i < 3; ++i) {
    pool->AddJob(std::make_unique<ThreadNameJob>(hints[i], &names[i], &done));
  }
  // Draining has to happen inside the condition: without it the jobs would run but never complete,
  // and the wait would fail.
  ASSERT_TRUE(WaitFor([&] {
    pool->DrainQueue(0);
    return done.load() == 3;
  }));
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(names[i], ThreadName(pool->GetWorker(expected[i])));

  // The two-function form: work on a pool thread, completion here.
  const std::thread::id self = std::this_thread::get_id();
  std::atomic<bool> workedElsewhere{false};
  // A plain bool is enough, as it is written during this thread's own drain; the flag above is set
  // on a pool thread and must be atomic.
  bool completedHere = false;
  pool->RunAsync([&] { workedElsewhere = std::this_thread::get_id() != self; },
                 [&] { completedHere = std::this_thread::get_id() == self; });
  ASSERT_TRUE(WaitFor([&] {
    pool->DrainQueue(0);
    return completedHere;
  }));
  EXPECT_TRUE(workedElsewhere.load());

  // The one-function form hands over the result or the exception.
  EXPECT_EQ(pool->RunAsync([] { return 42; }).get(), 42);
  std::future<int> failing = pool->RunAsync([]() -> int { throw std::runtime_error("no"); });
  EXPECT_THROW(failing.get(), std::runtime_error);
}

TEST(WorkerPool, AStoppedPoolDestroysWhatItIsGivenWithoutRunningIt) {
  auto pool = std::make_shared<WorkerPool>("workers", 2, false);
  pool->SetDefaultCompletionQueue(static_cast<int32_t>(pool->RegisterQueue(nullptr)));
  pool->Stop();
  EXPECT_FALSE(pool->IsRunning());
  auto held = std::make_shared<int>(0);
  // Both functions below capture the shared int. Once the test drops its own reference, the weak
  // pointer expires only if the pool has destroyed both of them.
  std::weak_ptr<int> watch = held;
  bool called = false;
  pool->RunAsync([&called, held] { called = true; }, [&called, held] { called = true; });
  held.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(called);

  std::string name;
  std::atomic<int> done{0};
  std::unique_ptr<Worker::Job> job = std::make_unique<ThreadNameJob>(-1, &name, &done);
  pool->Dispatch(job, 0);
  EXPECT_NE(job, nullptr) << "Dispatch leaves the job with the caller";

  // A group's wrapper is destroyed at once, and the group still says true.
  JobGroup group(pool);
  EXPECT_TRUE(group.Add(job, 0));
  EXPECT_EQ(group.GetCount(), 0);
  // Returns only because the destroyed wrapper brought the count back to zero; otherwise the test
  // would hang here.
  group.WaitAll();
  JobGroup without(nullptr);
  std::unique_ptr<Worker::Job> kept = std::make_unique<ThreadNameJob>(-1, &name, &done);
  // Without a pool the group refuses the job and leaves it with the caller.
  EXPECT_FALSE(without.Add(kept, 0));
  EXPECT_NE(kept, nullptr);
}

TEST(WorkerPool, AGroupWaitsForEveryJobAndOrderedJobsCompleteInSequence) {
  auto pool = std::make_shared<WorkerPool>("workers", 3, false);
  pool->SetDefaultCompletionQueue(static_cast<int32_t>(pool->RegisterQueue(nullptr)));
  JobGroup group(pool);
  auto order = std::make_shared<Worker::OrderedJob::OrderState>();
  // Needs no lock: only the drainer appends to it, and this thread reads it after the join.
  std::vector<int> completed;
  class Numbered : public Worker::Job {
   public:
    Numbered(std::vector<int>* completed, int number) : completed_(completed), number_(number) {}
    bool Execute() override { return true; }
    bool Complete() override {
      completed_->push_back(number_);
      return true;
    }

   private:
    std::vector<int>* completed_;
    const int number_;
  };
  for (int i = 0; i < 20; ++i) {
    std::unique_ptr<Worker::Job> job = std::make_unique<Numbered>(&completed, i);
    // Three workers may finish the jobs in any order. The shared order state puts the completions
    // in the order of adding, though Numbered is not an ordered job itself.
    ASSERT_TRUE(group.AddOrdered(job, order));
  }
  // WaitAll blocks the test thread, so another thread must drain; with a single thread for both,
  // the count would never reach zero.
  std::thread drainer([&] {
    while (group.GetCount() != 0) pool->DrainQueue(0);
  });
  group.WaitAll();
  drainer.join();
  ASSERT_EQ(completed.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(completed[static_cast<size_t>(i)], i);
}

TEST(SyncFolderScannerHolder, AScannerPerBridgeTypeMadeOnFirstUse) {
  SyncFolderScannerHolder holder(nullptr);
  SyncFolderScanner& first = SyncFolderScanner::Get(holder, 0);
  EXPECT_EQ(&SyncFolderScanner::Get(holder, 0), &first);
  EXPECT_EQ(SyncFolderScanner::Get(holder, 2).GetBridgeType(), 2);
  // Three look-ups for two types, 0 and 2, leave two scanners.
  EXPECT_EQ(holder.GetScannerCount(), 2u);
}

}  // namespace
