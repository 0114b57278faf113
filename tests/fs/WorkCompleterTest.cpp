/*
 * Finished jobs are handed to a completion queue, and their Complete step runs later on the thread
 * that drains it; these tests check that path. A test registers a queue, passes jobs in through
 * Finish, calls DrainQueue and compares what a shared Record saw. The jobs write to that Record
 * even from their destructors, so a test that leaves jobs inside the completer must declare the
 * Record first. Most tests play the worker thread themselves, and two use real threads.
 */
#include "fs/WorkCompleter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/LogCapture.h"

namespace {

// What the jobs of a test saw: the numbers completed, in order, and how many
// jobs were destroyed.
struct Record {
  std::vector<int> completed;
  // A job destroyed without completing shows up here but not in completed, which is how the tests
  // tell the two ends apart.
  int destroyed = 0;
};

class RecordingJob : public Worker::Job {
 public:
  RecordingJob(Record* record, int number) : record_(record), number_(number) {}
  ~RecordingJob() override { ++record_->destroyed; }
  bool Execute() override { return true; }
  bool Complete() override {
    record_->completed.push_back(number_);
    return true;
  }

 private:
  // Not owned; it must outlive the job because the destructor writes to it.
  Record* record_;
  const int number_;
};

// The base class takes the number from the shared state at construction, so jobs made in turn on
// one state are 0, 1, 2, whatever order they finish in.
class RecordingOrderedJob : public Worker::OrderedJob {
 public:
  RecordingOrderedJob(Record* record, std::shared_ptr<OrderState> state)
      : OrderedJob(std::move(state)), record_(record) {}
  ~RecordingOrderedJob() override { ++record_->destroyed; }
  bool Execute() override { return true; }
  bool Complete() override {
    record_->completed.push_back(GetSequenceNumber());
    return true;
  }

 private:
  Record* record_;
};

// Finishes the job into its queue as a worker thread would; true when the
// completer took it.
bool Finish(WorkCompleter& completer, std::unique_ptr<Worker::Job> job, uint32_t queue) {
  // Registered ids are unsigned, but a job's queue id is signed because -1 stands for no queue.
  job->SetCompletionQueueId(static_cast<int32_t>(queue));
  completer.Complete(job);
  // Complete moves the job out only when it accepts it. A refused job is still held by the
  // parameter and is destroyed as this call ends.
  return job == nullptr;
}

TEST(WorkCompleter, QueueIdsCountFromZeroAndAreNeverReused) {
  // The default capture does not count the registration lines: the refusal test below registers a
  // queue and still expects zero lines.
  LogCapture capture(0xFFFFFFFF);
  WorkCompleter completer;
  EXPECT_EQ(completer.RegisterQueue(nullptr), 0u);
  EXPECT_EQ(completer.RegisterQueue(nullptr), 1u);
  completer.UnregisterQueue(1);
  // Id 1 is free again but must not come back, or a late job stamped with 1 would land in a
  // stranger's queue.
  EXPECT_EQ(completer.RegisterQueue(nullptr), 2u);
  EXPECT_TRUE(capture.Contains("register completion queue with id 1"));
  EXPECT_TRUE(capture.Contains("unregister completion queue with id 1"));
  // Registering a queue does not make it the default.
  EXPECT_EQ(completer.GetDefaultCompletionQueue(), -1);
}

TEST(WorkCompleter, JobsFinishedOnAnotherThreadCompleteInArrivalOrderAtTheDrain) {
  WorkCompleter completer;
  // Atomic because the callback runs on the thread that finishes the job, not on the one that
  // drains.
  std::atomic<int> wakes{0};
  // A second queue, so that the test can show that a drain touches its own queue alone.
  const uint32_t other = completer.RegisterQueue(nullptr);
  const uint32_t id = completer.RegisterQueue([&] { wakes.fetch_add(1); });
  Record record;
  std::thread worker([&] {
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(Finish(completer, std::make_unique<RecordingJob>(&record, i), id));
    }
  });
  worker.join();
  // One wake for each finished job, even though nothing was drained in between.
  EXPECT_EQ(wakes.load(), 3);
  EXPECT_FALSE(completer.DrainQueue(other));
  // Three jobs have arrived, yet none has completed: arrival only parks them until their own queue
  // is drained.
  EXPECT_TRUE(record.completed.empty());
  EXPECT_TRUE(completer.DrainQueue(id));
  EXPECT_EQ(record.completed, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(record.destroyed, 3);
  EXPECT_FALSE(completer.DrainQueue(id)) << "nothing new";
}

TEST(WorkCompleter, AClosedOrUnknownQueueRefusesJobsSilently) {
  LogCapture capture;
  WorkCompleter completer;
  const uint32_t id = completer.RegisterQueue(nullptr);
  Record record;
  EXPECT_TRUE(Finish(completer, std::make_unique<RecordingJob>(&record, 0), id));
  completer.UnregisterQueue(id);
  EXPECT_EQ(record.destroyed, 1) << "arrived but not taken in: destroyed uncompleted";
  EXPECT_FALSE(Finish(completer, std::make_unique<RecordingJob>(&record, 1), id));
  // The id after the last registered one belongs to no queue.
  EXPECT_FALSE(Finish(completer, std::make_unique<RecordingJob>(&record, 2), id + 1));
  std::unique_ptr<Worker::Job> unset = std::make_unique<RecordingJob>(&record, 3);
  completer.Complete(unset);
  EXPECT_NE(unset, nullptr) << "a job with no queue is refused";
  unset.reset();
  EXPECT_FALSE(completer.DrainQueue(id));
  EXPECT_TRUE(record.completed.empty());
  // Each job is destroyed once: 0 by UnregisterQueue, 1 and 2 at the end of Finish, and 3 by the
  // reset above.
  EXPECT_EQ(record.destroyed, 4);
  EXPECT_EQ(capture.Count(), 0u);
}

TEST(WorkCompleter, SixHundredJobsWaitInTheRingAndTheOverflowAndDrainInTurnsOf256) {
  LogCapture capture;
  WorkCompleter completer;
  const uint32_t id = completer.RegisterQueue(nullptr);
  Record record;
  for (int i = 0; i < 600; ++i) Finish(completer, std::make_unique<RecordingJob>(&record, i), id);
  WorkCompleter::Counts counts = completer.GetCounts(id);
  // The first 512 jobs fill the ring and the other 88 of the 600 go to the overflow; none is
  // refused.
  EXPECT_EQ(counts.ring, 512u);
  EXPECT_EQ(counts.overflow, 88u);

  EXPECT_TRUE(completer.DrainQueue(id));
  // One drain takes in at most 256 jobs, so the running totals are 256, 512 and 600 over three
  // drains.
  EXPECT_EQ(record.completed.size(), 256u);
  int slowLines = 0;
  for (const std::string& line : capture.Lines()) {
    if (line.find("CompletionQueue ") == std::string::npos) continue;
    ++slowLines;
    // The hits are the 88 jobs that did not fit into the ring, reported together in one line.
    EXPECT_NE(line.find(" id=0 is slow, hits=88"), std::string::npos) << line;
  }
  EXPECT_EQ(slowLines, 1);

  EXPECT_TRUE(completer.DrainQueue(id));
  EXPECT_EQ(record.completed.size(), 512u);
  EXPECT_TRUE(completer.DrainQueue(id));
  ASSERT_EQ(record.completed.size(), 600u);
  // Jobs 512 to 599 came through the overflow and must still follow those from the ring.
  for (int i = 0; i < 600; ++i) ASSERT_EQ(record.completed[static_cast<size_t>(i)], i);
  EXPECT_EQ(capture.Count(), 1u) << "one slow line only";
}

TEST(WorkCompleter, OrderedJobsCompleteInSequenceWhateverOrderTheyFinishIn) {
  WorkCompleter completer;
  const uint32_t id = completer.RegisterQueue(nullptr);
  Record record;
  auto state = std::make_shared<Worker::OrderedJob::OrderState>();
  std::vector<std::unique_ptr<Worker::Job>> jobs;
  for (int i = 0; i < 3; ++i) jobs.push_back(std::make_unique<RecordingOrderedJob>(&record, state));

  Finish(completer, std::move(jobs[2]), id);
  // True means that jobs were taken in, not that one completed: job 2 moves to the pending ones
  // here.
  EXPECT_TRUE(completer.DrainQueue(id));
  EXPECT_TRUE(record.completed.empty()) << "job 2 waits";
  EXPECT_EQ(completer.GetCounts(id).pending, 1u);
  // An unordered job in the same queue is not held up.
  Finish(completer, std::make_unique<RecordingJob>(&record, 100), id);
  Finish(completer, std::move(jobs[0]), id);
  EXPECT_TRUE(completer.DrainQueue(id));
  // Job 0 has no predecessor and completes, but 2 still lacks 1 and stays pending.
  EXPECT_EQ(record.completed, (std::vector<int>{100, 0}));
  Finish(completer, std::move(jobs[1]), id);
  EXPECT_TRUE(completer.DrainQueue(id));
  // Job 1 completes and releases the waiting job 2 within the same drain.
  EXPECT_EQ(record.completed, (std::vector<int>{100, 0, 1, 2}));
  EXPECT_EQ(completer.GetCounts(id).pending, 0u);
}

TEST(WorkCompleter, OrderedJobsWaitingForAPredecessorNeverStallTheQueue) {
  // 300 ordered jobs finish last first: the first drain takes in 256 that all
  // wait; their predecessors must still be taken in by later drains.
  WorkCompleter completer;
  const uint32_t id = completer.RegisterQueue(nullptr);
  Record record;
  auto state = std::make_shared<Worker::OrderedJob::OrderState>();
  std::vector<std::unique_ptr<Worker::Job>> jobs;
  for (int i = 0; i < 300; ++i) {
    jobs.push_back(std::make_unique<RecordingOrderedJob>(&record, state));
  }
  // The first 256 arrivals are jobs 299 down to 44, so job 0 arrives last of all.
  for (int i = 299; i >= 0; --i) Finish(completer, std::move(jobs[static_cast<size_t>(i)]), id);
  EXPECT_TRUE(completer.DrainQueue(id));
  EXPECT_TRUE(record.completed.empty());
  EXPECT_TRUE(completer.DrainQueue(id));
  // The second drain takes in only the 44 jobs 43 to 0, but completes all 300. The limit of 256
  // therefore holds for intake, not for completions. If pending jobs used up that limit, job 0
  // would never be reached.
  ASSERT_EQ(record.completed.size(), 300u);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(record.completed[static_cast<size_t>(i)], i);
  EXPECT_EQ(record.destroyed, 300);
}

TEST(WorkCompleter, ACompletionThatKeepsItsJobOrQueuesAnotherIsHonoured) {
  WorkCompleter completer;
  const uint32_t id = completer.RegisterQueue(nullptr);
  Record record;
  // Complete returns false: the job owns itself from then on.
  class KeepsItself : public RecordingJob {
   public:
    using RecordingJob::RecordingJob;
    bool Complete() override {
      RecordingJob::Complete();
      return false;
    }
  };
  auto kept = std::make_unique<KeepsItself>(&record, 1);
  // The drain gives up ownership when Complete returns false, so the test needs its own pointer to
  // delete the job later.
  KeepsItself* keptRaw = kept.get();
  Finish(completer, std::move(kept), id);
  // A completion that finishes another job into the same queue.
  class Chains : public RecordingJob {
   public:
    Chains(Record* record, WorkCompleter* completer, uint32_t id)
        : RecordingJob(record, 2), record_(record), completer_(completer), id_(id) {}
    bool Complete() override {
      RecordingJob::Complete();
      // Runs in the middle of a drain, so the completer must accept a job while it is completing
      // another. Job 3 then waits for the next drain.
      Finish(*completer_, std::make_unique<RecordingJob>(record_, 3), id_);
      return true;
    }

   private:
    // The base class keeps its own pointer private, hence this second copy.
    Record* record_;
    WorkCompleter* completer_;
    uint32_t id_;
  };
  Finish(completer, std::make_unique<Chains>(&record, &completer, id), id);
  EXPECT_TRUE(completer.DrainQueue(id));
  EXPECT_EQ(record.completed, (std::vector<int>{1, 2}));
  EXPECT_EQ(record.destroyed, 1) << "the kept job is not destroyed";
  EXPECT_TRUE(completer.DrainQueue(id));
  EXPECT_EQ(record.completed, (std::vector<int>{1, 2, 3}));
  // The destructor still writes to the record, so this has to happen before the record goes out of
  // scope.
  delete keptRaw;
}

TEST(WorkCompleter, JobsPendingInAClosedQueueGoOnlyWithTheCompleter) {
  Record record;
  {
    WorkCompleter completer;
    const uint32_t id = completer.RegisterQueue(nullptr);
    auto state = std::make_shared<Worker::OrderedJob::OrderState>();
    // Made first, so it is number 0, and the job finished below is number 1 and must wait for it.
    auto first = std::make_unique<RecordingOrderedJob>(&record, state);
    Finish(completer, std::make_unique<RecordingOrderedJob>(&record, state), id);
    // Taking the job in is what makes it survive the close; one that has only arrived is destroyed
    // by UnregisterQueue.
    completer.DrainQueue(id);
    completer.UnregisterQueue(id);
    EXPECT_EQ(record.destroyed, 0);
    EXPECT_EQ(completer.GetCounts(id).pending, 1u);
    Finish(completer, std::move(first), id);
    EXPECT_EQ(record.destroyed, 1) << "refused by the closed queue";
  }
  // The pending job is destroyed with the completer at the end of the inner scope, uncompleted, as
  // its predecessor never came.
  EXPECT_EQ(record.destroyed, 2);
  EXPECT_TRUE(record.completed.empty());
}

TEST(WorkCompleter, QueuesRegisteredWhileOthersAreInUseLeaveThemIntact) {
  // Registrations grow the list while a thread completes into queue 0 and
  // the owner drains it: no look-up may read a moved or freed record.
  WorkCompleter completer;
  const uint32_t id = completer.RegisterQueue(nullptr);
  std::atomic<int> completed{0};
  class CountingJob : public Worker::Job {
   public:
    explicit CountingJob(std::atomic<int>* completed) : completed_(completed) {}
    bool Execute() override { return true; }
    bool Complete() override {
      completed_->fetch_add(1);
      return true;
    }

   private:
    std::atomic<int>* completed_;
  };
  constexpr int kJobs = 2000;
  std::thread finisher([&] {
    for (int i = 0; i < kJobs; ++i)
      Finish(completer, std::make_unique<CountingJob>(&completed), id);
  });
  std::thread registrar([&] {
    for (int i = 0; i < 200; ++i) completer.RegisterQueue(nullptr);
  });
  while (completed.load() < kJobs) completer.DrainQueue(id);
  finisher.join();
  registrar.join();
  // The first queue and the 200 concurrent ones used ids 0 to 200, so none was lost or given
  // twice.
  EXPECT_EQ(completer.RegisterQueue(nullptr), 201u);
}

}  // namespace
