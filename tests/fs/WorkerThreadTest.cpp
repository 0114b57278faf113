/*
 * A real worker thread runs queued jobs in batches and hands each finished one to a completer;
 * these tests check order, waking, stopping and who owns a job afterwards. The thread runs at its
 * own pace, so a test either holds it inside a BlockingJob while it fills the queue or polls with
 * WaitFor. What the jobs saw is collected in Runs and read under its mutex. The worker is declared
 * after the completer it points to, so it is destroyed first.
 */
#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fs/Worker.h"
#include "support/LogCapture.h"
#include "support/WaitFor.h"

namespace {

// Takes every finished job, in order, or refuses them all.
class CollectingCompleter : public Worker::Completer {
 public:
  void Complete(std::unique_ptr<Worker::Job>& job) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returning without moving the job leaves it with the worker, which then has to destroy it.
    if (refuse_) return;
    finished_.push_back(std::move(job));
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_.size();
  }
  void Refuse() {
    std::lock_guard<std::mutex> lock(mutex_);
    refuse_ = true;
  }

 private:
  std::mutex mutex_;
  bool refuse_ = false;
  // Keeps finished jobs alive until the completer goes, so a completed job does not add to the
  // destroyed count while a test is checking it.
  std::vector<std::unique_ptr<Worker::Job>> finished_;
};

// What the jobs of a test saw, in the order they ran. A test makes it
// before its completer, which destroys the finished jobs that count here.
struct Runs {
  // Guards the two vectors, which the worker thread fills while the test thread may be reading.
  std::mutex mutex;
  std::vector<int> order;
  // Entries still waiting in the worker's queues when each job ran.
  std::vector<size_t> waiting;
  // Atomic and outside the mutex, since a job may be destroyed on either thread.
  std::atomic<int> destroyed{0};
};

class NumberedJob : public Worker::Job {
 public:
  NumberedJob(Runs* runs, int number, Worker* worker = nullptr)
      : runs_(runs), number_(number), worker_(worker) {
    SetCompletionQueueId(0);
  }
  ~NumberedJob() override { runs_->destroyed.fetch_add(1); }
  bool Execute() override {
    // Asked before the record is locked, so that no call into the worker is made while holding the
    // record's mutex.
    const size_t waiting = worker_ != nullptr ? worker_->GetWaitingCount() : 0;
    std::lock_guard<std::mutex> lock(runs_->mutex);
    runs_->order.push_back(number_);
    runs_->waiting.push_back(waiting);
    return true;
  }
  bool Complete() override { return true; }

 private:
  Runs* runs_;
  const int number_;
  Worker* worker_;
};

// Blocks its thread until released.
class BlockingJob : public Worker::Job {
 public:
  BlockingJob() { SetCompletionQueueId(0); }
  bool Execute() override {
    // Tells the test that the worker thread is now inside this job and can take nothing else. A
    // promise can be set only once, so each such job can run only once.
    started_.set_value();
    release_.get_future().wait();
    return true;
  }
  bool Complete() override { return true; }
  std::future<void> Started() { return started_.get_future(); }
  // A test must call this before it stops or destroys the worker, whose thread would otherwise
  // stay in Execute.
  void Release() { release_.set_value(); }

 private:
  std::promise<void> started_;
  std::promise<void> release_;
};

void Queue(Worker& worker, std::unique_ptr<Worker::Job> job, bool wake = true) {
  // AddJob takes the pointer by reference, so it needs a named variable; the parameter provides
  // one.
  worker.AddJob(job, wake);
}

TEST(WorkerThread, ThreeHundredJobsOnABusyWorkerRunInOrder32PerBatchAndLogTheOverflowOnce) {
  LogCapture capture;
  Runs runs;
  CollectingCompleter completer;
  Worker worker(&completer, "workers", false);
  worker.Start();
  auto blocker = std::make_unique<BlockingJob>();
  BlockingJob* blocking = blocker.get();
  std::future<void> started = blocking->Started();
  Queue(worker, std::move(blocker));
  // Without this wait the blocker could still be in the queue and be counted among the waiting
  // jobs, or share its batch with some of them.
  started.wait();

  for (int i = 0; i < 300; ++i) Queue(worker, std::make_unique<NumberedJob>(&runs, i, &worker));
  EXPECT_EQ(worker.GetWaitingCount(), 300u);
  // The queued count includes the job that is running, the waiting count does not: 300 + 1 = 301.
  EXPECT_EQ(worker.GetQueuedCount(), 301);
  blocking->Release();
  ASSERT_TRUE(WaitFor([&] { return completer.Count() == 301; }));
  // Polled separately, because the count may drop only after the completer has received the last
  // job.
  EXPECT_TRUE(WaitFor([&] { return worker.GetQueuedCount() == 0; }));

  std::lock_guard<std::mutex> lock(runs.mutex);
  ASSERT_EQ(runs.order.size(), 300u);
  for (size_t i = 0; i < 300; ++i) {
    ASSERT_EQ(runs.order[i], static_cast<int>(i));
    // Each batch took 32 entries at once: the jobs of batch b all saw the
    // same number still waiting.
    const size_t batch = i / 32;
    // Jobs 0 to 31 see 300 - 32 = 268 still waiting, and jobs 256 to 287 see 300 - 288 = 12. The
    // tenth batch holds only 12 jobs, so the product 320 is capped at 300 and they see 0.
    ASSERT_EQ(runs.waiting[i], 300 - std::min<size_t>(300, (batch + 1) * 32)) << i;
  }
  int slowLines = 0;
  for (const std::string& line : capture.Lines()) {
    if (line.find("is slow") == std::string::npos) continue;
    ++slowLines;
    EXPECT_NE(line.find(", workers]: is slow, jobs hits=44"), std::string::npos) << line;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(line.rfind("WORKER[", 0), 0u) << line;
  }
  EXPECT_EQ(slowLines, 1);
}

TEST(WorkerThread, AJobQueuedWithoutWakeWaitsForTheNextWakeAndRunsInItsPlace) {
  Runs runs;
  CollectingCompleter completer;
  Worker worker(&completer, "workers", false);
  worker.Start();
  Queue(worker, std::make_unique<NumberedJob>(&runs, 1), false);
  // Nothing can show that a job does not run except a while of not running.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(completer.Count(), 0u);
  Queue(worker, std::make_unique<NumberedJob>(&runs, 2), true);
  ASSERT_TRUE(WaitFor([&] { return completer.Count() == 2; }));
  std::lock_guard<std::mutex> lock(runs.mutex);
  // The second job's wake also runs the first, which keeps its earlier place.
  EXPECT_EQ(runs.order, (std::vector<int>{1, 2}));
}

TEST(WorkerThread, AStopFinishesTheRunningBatchAndDrainsOnlyWhenAsked) {
  for (const bool drain : {false, true}) {
    SCOPED_TRACE(drain ? "drain on stop" : "no drain");
    Runs runs;
    CollectingCompleter completer;
    auto worker = std::make_unique<Worker>(&completer, "workers", false);
    worker->SetDrainOnStop(drain);
    // Queued before the start, so that all three make the first batch.
    auto blocker = std::make_unique<BlockingJob>();
    BlockingJob* blocking = blocker.get();
    std::future<void> started = blocking->Started();
    Queue(*worker, std::move(blocker));
    Queue(*worker, std::make_unique<NumberedJob>(&runs, 1));
    Queue(*worker, std::make_unique<NumberedJob>(&runs, 2));
    worker->Start();
    // The first batch, the blocker with jobs 1 and 2, has been taken by now, so the jobs added
    // next can belong only to a later one.
    started.wait();
    for (int i = 3; i < 40; ++i) Queue(*worker, std::make_unique<NumberedJob>(&runs, i));

    // Stop waits for the worker thread, which is still blocked, so it has to be called from
    // another thread.
    std::thread stopper([&] { worker->Stop(); });
    // The blocker may be released only once the stop is visible; otherwise the worker could begin
    // another batch and the counts below would vary.
    ASSERT_TRUE(WaitFor([&] { return !worker->IsRunning(); }));
    blocking->Release();
    stopper.join();

    std::lock_guard<std::mutex> lock(runs.mutex);
    if (drain) {
      // All numbered jobs, 1 to 39, ran; the completer also holds the blocker, which makes 40.
      EXPECT_EQ(runs.order.size(), 39u);
      EXPECT_EQ(completer.Count(), 40u);
    } else {
      // The batch already begun is finished, but jobs 3 to 39 are never run.
      EXPECT_EQ(runs.order, (std::vector<int>{1, 2}));
      EXPECT_EQ(completer.Count(), 3u);
    }
    EXPECT_EQ(worker->GetWaitingCount(), 0u);
    // Jobs 3 to 39 are 37 jobs. After a drain the figure is 0, because the completer still holds
    // every job.
    EXPECT_EQ(runs.destroyed.load(), drain ? 0 : 37) << "the unrun jobs are destroyed";
  }
}

TEST(WorkerThread, RefusedJobsAreDestroyedAndTheThreadIsNamedAfterTheWorker) {
  Runs runs;
  CollectingCompleter completer;
  completer.Refuse();
  Worker worker(&completer, "workers", false);
  worker.Start();
  std::string name;
  class NameJob : public NumberedJob {
   public:
    NameJob(Runs* runs, std::string* name) : NumberedJob(runs, 0), name_(name) {}
    bool Execute() override {
      char buffer[16] = {};
      pthread_getname_np(pthread_self(), buffer, sizeof(buffer));
      *name_ = buffer;
      // The base step records the run and returns true, so the job goes on to the completer and is
      // refused there.
      return NumberedJob::Execute();
    }

   private:
    std::string* name_;
  };
  Queue(worker, std::make_unique<NameJob>(&runs, &name));
  // The destructor's atomic count comes after the name was written, so seeing it makes the name
  // ready to read.
  ASSERT_TRUE(WaitFor([&] { return runs.destroyed.load() == 1; }));
  char expected[16];
  snprintf(expected, sizeof(expected), "mw %04x", worker.ShortId());
  EXPECT_EQ(name, expected);
  EXPECT_EQ(completer.Count(), 0u);
}

TEST(WorkerThread, AJobThatPassesItselfOnIsForgottenNotDestroyed) {
  Runs runs;
  CollectingCompleter completer;
  Worker worker(&completer, "workers", false);
  worker.Start();
  class PassesOn : public NumberedJob {
   public:
    using NumberedJob::NumberedJob;
    bool Execute() override {
      NumberedJob::Execute();
      // False tells the worker that the job now belongs to someone else, so it must neither
      // complete nor delete it.
      return false;
    }
  };
  auto job = std::make_unique<PassesOn>(&runs, 7);
  // Two owners for a moment, which works only because the worker lets go of its pointer after the
  // false result; a delete there would destroy the job twice.
  std::unique_ptr<PassesOn> owner(job.get());
  Queue(worker, std::move(job));
  // The job's own record orders its run before its destruction here (the
  // queued count is only a load figure).
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(runs.mutex);
    return runs.order.size() == 1;
  }));
  // A job that was passed on still leaves the load figure of its worker.
  EXPECT_TRUE(WaitFor([&] { return worker.GetQueuedCount() == 0; }));
  EXPECT_EQ(runs.destroyed.load(), 0);
  EXPECT_EQ(completer.Count(), 0u);
  owner.reset();
  EXPECT_EQ(runs.destroyed.load(), 1);
}

}  // namespace
