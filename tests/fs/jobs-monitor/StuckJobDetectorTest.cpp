/*
 * Checks how a StuckJobDetector follows the job attached to it. Run attaches the job, Touch notes
 * progress, and Check compares the times with the monitor's limits and marks or unmarks the job
 * there; EndActivity detaches it and withdraws its marks. Checks run with the core lock held. The
 * last test detaches on a thread without that lock, where the withdrawal is left to a task for the
 * core thread.
 */
#include "fs/jobs-monitor/StuckJobDetector.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/CoreLock.h"
#include "core/SyncMessageThread.h"
#include "fs/Worker.h"
#include "fs/jobs-monitor/JobActivityMonitor.h"
#include "support/FakeMonotonicSeconds.h"
#include "support/LogCapture.h"
#include "util/FormatArgs.h"

namespace {

// A job whose work passes it on, so that it stays attached to its detector
// until its activity ends, as a job waiting for its I/O does.
class StuckHashingJob : public Worker::Job {
 public:
  StuckHashingJob(const std::shared_ptr<JobActivityMonitor>& monitor, std::string description)
      : description_(std::move(description)) {
    SetActivity(6, monitor);
  }
  // False makes Run return false as well, which Attach expects.
  bool Execute() override { return false; }
  bool Complete() override { return true; }
  std::string GetDescription() const override { return description_; }

 private:
  std::string description_;
};

// Gives a pointer in the form the log lines use, so that whole lines can be compared.
std::string Address(const void* pointer) {
  std::string text;
  FormatString(text, "%p", pointer);
  return text;
}

// The checks run as the core thread's would, with the core lock held; the
// clock moves only when the test moves it.
class StuckJobDetectorTest : public testing::Test {
 protected:
  void Attach(StuckHashingJob& job) {
    job.NotifyQueued();
    EXPECT_FALSE(job.Run(&detector_));
  }
  // Moves the clock on and checks.
  void CheckAfter(int64_t seconds) {
    clock_.Advance(seconds);
    // However far the clock moves, nothing is marked until this call.
    detector_.Check();
  }
  std::vector<std::string> Stuck() const { return monitor_->GetStuckJobs(); }

  FakeMonotonicSeconds clock_;
  ScopedCoreLock coreLock_;
  LogCapture capture_{2};
  std::shared_ptr<JobActivityMonitor> monitor_ = std::make_shared<JobActivityMonitor>(300, false);
  StuckJobDetector detector_;
};

TEST_F(StuckJobDetectorTest, ABusyJobWithoutProgressRunsLongAtFiveSecondsAndIsStuckAtTheTimeOut) {
  StuckHashingJob job(monitor_, "f.bin offset: 10");
  Attach(job);
  CheckAfter(4);
  EXPECT_FALSE(monitor_->HasLongRunningJobs(6));
  CheckAfter(1);
  EXPECT_TRUE(monitor_->HasLongRunningJobs(6));
  // 4 + 1 + 294 = 299 seconds without progress, one short of the time-out.
  CheckAfter(294);
  EXPECT_TRUE(Stuck().empty());
  EXPECT_EQ(capture_.Count(), 0u);
  // This check is at 300 seconds and marks the job. Those at 301 and 361 find it marked and must
  // not log again.
  CheckAfter(1);
  CheckAfter(1);
  CheckAfter(60);
  EXPECT_EQ(Stuck(), std::vector<std::string>{"Hashing file: f.bin offset: 10"});
  ASSERT_EQ(capture_.Count(), 1u) << "logged once";
  EXPECT_EQ(capture_.Lines()[0], "ActivityMonitor: Job stuck: p=" + Address(&job) +
                                     ", info=" + job.GetName() + "(f.bin offset: 10)");

  // Progress: no longer stuck at the next check.
  capture_.Clear();
  detector_.Touch();
  EXPECT_EQ(Stuck().size(), 1u) << "the check decides, not the touch";
  detector_.Check();
  EXPECT_TRUE(Stuck().empty());
  ASSERT_EQ(capture_.Count(), 1u);
  EXPECT_EQ(capture_.Lines()[0], "ActivityMonitor: Job is no longer stuck: p=" + Address(&job));
  // Running long is measured from the start of the job, so progress ends the stuck mark but not
  // this one.
  EXPECT_TRUE(monitor_->HasLongRunningJobs(6)) << "it still runs long";

  job.EndActivity();
  EXPECT_FALSE(monitor_->HasLongRunningJobs(6)) << "the core lock is held: cleaned up at once";
}

TEST_F(StuckJobDetectorTest, AShortTimeOutMakesAJobLongRunningAndStuckInOneCheck) {
  // The long-running threshold drops to min(5, 3) = 3, so both limits are reached at the same
  // second.
  monitor_->SetStuckTimeout(3);
  StuckHashingJob job(monitor_, "f.bin");
  Attach(job);
  CheckAfter(2);
  EXPECT_FALSE(monitor_->HasLongRunningJobs(6));
  EXPECT_TRUE(Stuck().empty());
  CheckAfter(1);
  EXPECT_TRUE(monitor_->HasLongRunningJobs(6));
  EXPECT_EQ(Stuck().size(), 1u);
  job.EndActivity();
  EXPECT_TRUE(Stuck().empty());
}

// The time-out applies to busy jobs only. Another 600 seconds after the flag is cleared, the job
// still runs long but is not marked again.
TEST_F(StuckJobDetectorTest, AJobThatIsNotBusyRunsLongButIsNeverStuck) {
  StuckHashingJob job(monitor_, "f.bin");
  Attach(job);
  CheckAfter(300);
  ASSERT_EQ(Stuck().size(), 1u);
  // Its busy flag changes while it is stuck: the next check looks again.
  job.SetBusy(false);
  // The clock has not moved since the last check, so only the busy flag can have ended the mark.
  detector_.Check();
  EXPECT_TRUE(Stuck().empty());
  CheckAfter(600);
  EXPECT_TRUE(Stuck().empty());
  EXPECT_TRUE(monitor_->HasLongRunningJobs(6));
  job.EndActivity();
}

// The job starts unwatched, makes progress at 10 seconds and is checked at 305. That is 295
// seconds since its progress; had it been entered with its start time, 305 would be over the
// time-out and the report would leave the busy job out.
TEST_F(StuckJobDetectorTest, AWatcherArrivingWhileAJobRunsHasItListedWithItsLastProgress) {
  StuckHashingJob job(monitor_, "f.bin");
  Attach(job);
  EXPECT_EQ(monitor_->GetActiveCount(6), 0);
  CheckAfter(10);
  detector_.Touch();
  monitor_->AddWatcher();
  CheckAfter(295);
  EXPECT_EQ(monitor_->GetActiveCount(6), 1);
  EXPECT_EQ(monitor_->GetApiReport().ToJson(), "{\"active\":{\"hashing\":[\"f.bin\"]}}")
      << "295 s since its progress: not yet over the time-out";
  job.EndActivity();
  EXPECT_EQ(monitor_->GetActiveCount(6), 0);
  monitor_->RemoveWatcher();
}

// A worker thread detaches its job; the marks it leaves are the core
// thread's to withdraw.
TEST(StuckJobDetectorDetach, AJobDetachedOffTheCoreThreadLeavesOneCleanUpTaskWhenItRanLong) {
  struct Case {
    const char* name;
    int64_t ran;
    bool monitorGone;
    size_t tasks;
  };
  const Case cases[] = {
      {"stuck", 300, false, 1},
      {"long-running", 5, false, 1},
      {"quick", 4, false, 0},
      {"stuck, monitor gone", 300, true, 0},
  };
  SyncMessageThread& mt = SyncMessageThread::Instance();
  ASSERT_FALSE(mt.IsStopping());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMonotonicSeconds clock;
    std::shared_ptr<JobActivityMonitor> monitor = std::make_shared<JobActivityMonitor>(300, false);
    // Tells after the run whether the monitor still exists, without keeping it alive.
    const std::weak_ptr<JobActivityMonitor> watch = monitor;
    StuckJobDetector detector;
    auto job = std::make_unique<StuckHashingJob>(monitor, "f.bin");
    job->NotifyQueued();
    EXPECT_FALSE(job->Run(&detector));
    clock.Advance(c.ran);
    {
      ScopedCoreLock coreLock;
      detector.Check();
      // Of the cases, only those that ran for 300 seconds are stuck; 5 seconds makes a job
      // long-running only.
      EXPECT_EQ(monitor->HasStuckJobs(), c.ran >= 300);
    }
    // With the monitor gone there is no mark left to withdraw, so no task is expected.
    if (c.monitorGone) monitor.reset();
    // Counted as a difference, so that tasks already waiting in the shared queue do not matter.
    const size_t before = mt.GetQueue().PendingCount();
    // The worker also destroys the job, so the task pumped below runs when the job no longer
    // exists and must do without it.
    std::thread worker([&job] {
      job->EndActivity();
      job.reset();
    });
    worker.join();
    EXPECT_EQ(mt.GetQueue().PendingCount() - before, c.tasks);
    // Runs the waiting clean-up task on this thread. Until then the marks may still be in the
    // monitor, which is why they are checked only afterwards.
    mt.PumpMessages();
    if (std::shared_ptr<JobActivityMonitor> left = watch.lock()) {
      ScopedCoreLock coreLock;
      EXPECT_FALSE(left->HasStuckJobs());
      EXPECT_FALSE(left->HasLongRunningJobs(6));
    }
  }
}

}  // namespace
