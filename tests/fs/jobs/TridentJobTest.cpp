#include "fs/jobs/TridentJob.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/CoreLock.h"
#include "core/SyncMessageThread.h"
#include "fs/jobs/IndexingJob.h"
#include "support/ControllerOnPools.h"

namespace {

using Step = BaseEntryJob::Step;

// A trident job that answers scripted steps and records where each step
// ran ("main", "disk", "worker", "complete" with the thread) and, on the
// disk pool, the completion queue it carries.
class ScriptedJob : public TridentJob {
 public:
  ScriptedJob(SyncFilesController& controller, int32_t main, std::deque<int32_t> disk,
              std::deque<int32_t> worker, JobRecorder& recorder, DiskIO& pool)
      : TridentJob(controller, std::string_view(controller.GetFolderRootPath() + "/f")),
        main_(main),
        disk_(std::move(disk)),
        worker_(std::move(worker)),
        recorder_(recorder),
        pool_(pool) {}
  int32_t PerformMain(SyncFilesController& /*controller*/) override {
    recorder_.Add("main@" + Where());
    return main_;
  }
  int32_t PerformDisk(SyncFilesController& /*controller*/) override {
    const std::string event =
        "disk@" + Where() + " queue " + std::to_string(GetCompletionQueueId());
    const int32_t next = Next(disk_);
    if (next == DETACHED) {
      // An outside operation takes the job over and resumes it from its own
      // thread once the test opens the gate; the job is not touched here
      // after the event is recorded.
      *outside = std::thread([this, gate = resumeGate] {
        EXPECT_EQ(gate.wait_for(std::chrono::minutes(1)), std::future_status::ready);
        resumedFromOutside_ = true;
        Resume(COMPLETE);
      });
    }
    recorder_.Add(event);
    return next;
  }
  int32_t PerformWorker(SyncFilesController& /*controller*/) override {
    recorder_.Add("worker@" + Where());
    return Next(worker_);
  }
  uint8_t GetDiskPriority() const override { return diskPriority; }
  bool Complete(SyncFilesController& /*controller*/) override {
    recorder_.Add("complete@" + Where() + (IsPoolUnavailable() ? " unavailable" : "") +
                  (resumedFromOutside_ ? " resumed" : ""));
    return true;
  }
  using TridentJob::Complete;

  uint8_t diskPriority = 1;
  // The outside operation's thread (the test's) and the gate it waits at.
  std::thread* outside = nullptr;
  std::shared_future<void> resumeGate;

 private:
  std::string Where() const {
    if (IsOnMessageThread()) return "core";
    return pool_.GetCurrentWorker() != nullptr ? "disk" : "worker";
  }
  static int32_t Next(std::deque<int32_t>& steps) {
    const int32_t next = steps.front();
    steps.pop_front();
    return next;
  }

  int32_t main_;
  std::deque<int32_t> disk_;
  std::deque<int32_t> worker_;
  JobRecorder& recorder_;
  DiskIO& pool_;
  std::atomic<bool> resumedFromOutside_{false};
};

struct TridentCase {
  const char* what;
  int32_t main;
  std::deque<int32_t> disk;
  std::deque<int32_t> worker;
  bool withoutDiskPool;
  // "%d" stands for the core thread's disk completion queue.
  std::vector<std::string> expected;
};

class TridentJobTest : public testing::Test {
 protected:
  ~TridentJobTest() override { EXPECT_TRUE(pools_.WaitIdle()); }
  ControllerOnPools pools_;
};

TEST_F(TridentJobTest, StepsHandTheJobBetweenThreadsUntilItCompletes) {
  const std::string q = std::to_string(SyncMessageThread::Instance().GetDiskIOQueueId());
  const TridentCase cases[] = {
      {"a first COMPLETE never reaches a pool",
       Step::COMPLETE,
       {},
       {},
       false,
       {"main@core", "complete@core"}},
      {"disk, then the worker pool completes it",
       Step::PERFORM_DISK,
       {Step::PERFORM},
       {Step::COMPLETE},
       false,
       {"main@core", "disk@disk queue " + q, "worker@worker", "complete@core"}},
      {"before each disk hand-over the first completion queue is set again",
       Step::PERFORM_DISK,
       {Step::PERFORM, Step::PERFORM, Step::COMPLETE},
       {Step::PERFORM_DISK, Step::PERFORM_DISK},
       false,
       {"main@core", "disk@disk queue " + q, "worker@worker", "disk@disk queue " + q,
        "worker@worker", "disk@disk queue " + q, "complete@core"}},
      {"a disk pool gone before the hand-over",
       Step::PERFORM,
       {},
       {Step::PERFORM_DISK},
       true,
       {"main@core", "worker@worker", "complete@core unavailable"}},
  };
  for (const TridentCase& c : cases) {
    SCOPED_TRACE(c.what);
    JobRecorder recorder;
    std::shared_ptr<RunContext> saved = pools_.Controller().runContext;
    if (c.withoutDiskPool) {
      auto noDisk = std::make_shared<RunContext>();
      noDisk->workers = saved->workers;
      pools_.Controller().runContext = noDisk;
    }
    pools_.OnCore([&] {
      pools_.Controller().QueueJob(
          15,
          std::make_unique<ScriptedJob>(pools_.Controller(), c.main, c.disk, c.worker, recorder,
                                        pools_.Disk()),
          {});
    });
    ASSERT_TRUE(recorder.WaitCount(c.expected.size()));
    ASSERT_TRUE(pools_.WaitIdle());
    pools_.Controller().runContext = saved;
    EXPECT_EQ(recorder.Events(), c.expected);
  }
}

// Detached on the disk thread and resumed from another thread with
// COMPLETE: the disk pool's completer carries it to the core thread.
TEST_F(TridentJobTest, ADetachedJobResumedFromOutsideCompletesThroughItsDiskPool) {
  JobRecorder recorder;
  std::thread outside;
  std::promise<void> gate;
  pools_.OnCore([&] {
    auto made = std::make_unique<ScriptedJob>(pools_.Controller(), Step::PERFORM_DISK,
                                              std::deque<int32_t>{Step::DETACHED},
                                              std::deque<int32_t>{}, recorder, pools_.Disk());
    made->outside = &outside;
    made->resumeGate = gate.get_future().share();
    pools_.Controller().QueueJob(15, std::move(made), {});
  });
  ASSERT_TRUE(recorder.WaitCount(2));
  gate.set_value();
  ASSERT_TRUE(recorder.WaitCount(3));
  outside.join();
  EXPECT_EQ(recorder.Events().back(), "complete@core resumed");
}

// A disk pool that records the wake flag of every job it is given. The
// thread is woken in any case: a job queued without waking would otherwise
// wait for the thread's own timer.
class WakeRecordingDiskIO : public DiskIO {
 public:
  using DiskIO::DiskIO;
  bool AddJob(int64_t driveId, std::unique_ptr<Worker::Job>& job, bool notify) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      wakes_.push_back(notify);
    }
    return DiskIO::AddJob(driveId, job, true);
  }
  std::vector<bool> Wakes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return wakes_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<bool> wakes_;
};

// The queue's hand-over to the disk pool wakes its thread; the job's own
// hand-overs carry its disk priority, 0 queuing it without a wake.
TEST(TridentJobDiskPriorityTest, TheJobsOwnHandOversCarryItsDiskPriority) {
  std::shared_ptr<WakeRecordingDiskIO> disk;
  ControllerOnPools pools(2, 4, [&disk](std::shared_ptr<RunContext> runContext) {
    disk = std::make_shared<WakeRecordingDiskIO>(std::move(runContext));
    return disk;
  });
  for (const uint8_t priority : {uint8_t{1}, uint8_t{0}}) {
    SCOPED_TRACE(static_cast<int>(priority));
    JobRecorder recorder;
    const size_t before = disk->Wakes().size();
    pools.OnCore([&] {
      auto job = std::make_unique<ScriptedJob>(pools.Controller(), Step::PERFORM_DISK,
                                               std::deque<int32_t>{Step::PERFORM, Step::COMPLETE},
                                               std::deque<int32_t>{Step::PERFORM_DISK}, recorder,
                                               pools.Disk());
      job->diskPriority = priority;
      pools.Controller().QueueJob(15, std::move(job), {});
    });
    ASSERT_TRUE(recorder.WaitCount(5));
    ASSERT_TRUE(pools.WaitIdle());
    const std::vector<bool> wakes = disk->Wakes();
    EXPECT_EQ(std::vector<bool>(wakes.begin() + static_cast<std::ptrdiff_t>(before), wakes.end()),
              (std::vector<bool>{true, priority != 0}));
  }
}

TEST_F(TridentJobTest, IndexingJobsKeepTheControllersLiveCount) {
  SyncFilesController& controller = pools_.Controller();
  ScopedCoreLock lock;
  const int32_t before = controller.liveIndexingJobs.load();
  {
    IndexingJob job(controller);
    EXPECT_EQ(controller.liveIndexingJobs.load(), before + 1);
    EXPECT_EQ(job.GetWorkKind(), 2);
  }
  EXPECT_EQ(controller.liveIndexingJobs.load(), before);
  EXPECT_TRUE(controller.indexingStarted);
}

}  // namespace
