#include "core/RepeatedTask.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/SyncMessageThread.h"

namespace {

constexpr int64_t kRepeatedTaskNow = 946095000;

// The per-second turns, driven by the test under the core lock.
class RepeatedTaskTest : public testing::Test {
 protected:
  RepeatedTaskTest() {
    SyncMessageThread::Instance().SetStopFlag(false);
    CoreClock::seconds.store(kRepeatedTaskNow);
  }
  static void Advance(int64_t seconds, BaseTask& task) {
    CoreClock::seconds.fetch_add(seconds);
    task.OnTick();
  }

  ScopedCoreLock coreLock_;
  int runs_ = 0;
};

TEST_F(RepeatedTaskTest, ATimerRunsOnceWhenArmedAndDue) {
  Timer<void()> timer([this] { ++runs_; });
  timer.OnTick();
  EXPECT_EQ(runs_, 0);
  timer.Arm(kRepeatedTaskNow + 2);
  Advance(1, timer);
  EXPECT_EQ(runs_, 0);
  Advance(1, timer);
  EXPECT_EQ(runs_, 1);
  EXPECT_FALSE(timer.IsArmed());
  Advance(5, timer);
  EXPECT_EQ(runs_, 1);
}

TEST_F(RepeatedTaskTest, ARepeatedTaskRunsEveryPeriodFromItsLastRunWhateverItsArmedFlag) {
  RepeatedTask<void()> task([this] { ++runs_; }, 30);
  EXPECT_EQ(task.GetDueTime(), kRepeatedTaskNow + 30);
  Advance(29, task);
  EXPECT_EQ(runs_, 0);
  Advance(1, task);
  EXPECT_EQ(runs_, 1);
  EXPECT_FALSE(task.IsArmed());
  // Polled late, the next run is a period from that late run.
  Advance(45, task);
  EXPECT_EQ(runs_, 2);
  EXPECT_EQ(task.GetDueTime(), kRepeatedTaskNow + 105);
  Advance(29, task);
  EXPECT_EQ(runs_, 2);
}

TEST_F(RepeatedTaskTest, ATaskMayDestroyItselfFromItsFunction) {
  std::unique_ptr<RepeatedTask<void()>> task;
  task = std::make_unique<RepeatedTask<void()>>(
      [&] {
        task.reset();
        // Read through the function's own captures, gone with the task
        // unless the task runs a copy.
        ++runs_;
      },
      1);
  CoreClock::seconds.fetch_add(1);
  task->OnTick();
  EXPECT_EQ(runs_, 1);
  EXPECT_EQ(task, nullptr);
}

}  // namespace
