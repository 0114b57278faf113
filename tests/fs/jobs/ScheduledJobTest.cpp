#include "fs/jobs/ScheduledJob.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/SyncMessageThread.h"

namespace {

constexpr int64_t kStart = 946100000;

class TestJob : public ScheduledJob::Worker {};

// The core clock is driven by hand: each OnTick is one per-second turn.
class ScheduledJobTest : public testing::Test {
 protected:
  ScheduledJobTest()
      : job_([] { return 30; },
             [this] {
               auto worker = std::make_unique<TestJob>();
               worker->Attach(job_);
               live_.push_back(std::move(worker));
               ++starts_;
             },
             "CheckMutex") {
    SyncMessageThread::Instance().SetStopFlag(false);
    CoreClock::seconds.store(kStart);
  }

  void TickAt(int64_t seconds) {
    CoreClock::seconds.store(kStart + seconds);
    job_.GetTask().OnTick();
  }

  ScopedCoreLock coreLock_;
  std::vector<std::unique_ptr<TestJob>> live_;
  int starts_ = 0;
  ScheduledJob job_;
};

TEST_F(ScheduledJobTest, WhileItsJobLivesItRetriesEachSecondAndThenStartsExactlyOne) {
  ScheduledTask& task = job_.GetTask();
  EXPECT_FALSE(task.IsArmed()) << "armed only on request";
  task.RunNow("periodic");
  task.OnRunRequest();
  ASSERT_EQ(starts_, 1);
  EXPECT_EQ(job_.GetActiveWorkers(), 1u);

  task.Schedule("recheck");
  EXPECT_EQ(task.GetNextRun(), kStart + 30);
  for (int64_t second = 30; second < 33; ++second) {
    TickAt(second);
    EXPECT_EQ(starts_, 1) << "declined at " << second;
    EXPECT_TRUE(task.IsArmed());
    EXPECT_EQ(task.GetNextRun(), kStart + second + 1) << "retried a second later";
  }
  TickAt(32);  // the same second again: not due yet
  EXPECT_EQ(starts_, 1);

  live_.clear();
  EXPECT_EQ(job_.GetActiveWorkers(), 0u);
  TickAt(33);
  EXPECT_EQ(starts_, 2);
  EXPECT_EQ(job_.GetActiveWorkers(), 1u);
  EXPECT_FALSE(task.IsArmed());
  for (int64_t second = 34; second < 100; ++second) TickAt(second);
  EXPECT_EQ(starts_, 2) << "one firing, one job";
  live_.clear();
}

}  // namespace
