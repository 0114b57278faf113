#include "core/ScheduledTask.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/SyncMessageThread.h"
#include "support/LogCapture.h"

namespace {

constexpr int64_t kTaskNow = 946090000;

// The work a task runs: counts its runs and answers as told.
class Job {
 public:
  bool Work() {
    ++runs;
    return succeed;
  }
  void Touch() { ++runs; }
  bool WorkWith(std::string text) {
    seen.push_back(std::move(text));
    return true;
  }

  int runs = 0;
  bool succeed = true;
  std::vector<std::string> seen;
};

// The loop's turns, driven by the test on its own thread under the core lock
// (the thread is never started here).
class ScheduledTaskTest : public testing::Test {
 protected:
  ScheduledTaskTest() : capture_(0xFFFFFFFF) {
    SyncMessageThread::Instance().SetStopFlag(false);
    CoreClock::seconds.store(kTaskNow);
  }

  static void RunRequestTurn() { SyncMessageThread::Instance().ProcessRemovals(); }
  static void SecondTurn(ScheduledTask& task) {
    CoreClock::seconds.fetch_add(1);
    task.OnTick();
  }
  std::unique_ptr<ScheduledTask> MakeTask(int32_t interval) {
    return std::make_unique<ScheduledTask>(
        interval, std::make_unique<ScheduledTaskCallback<Job, &Job::Work>>(&job_), "job");
  }

  ScopedCoreLock coreLock_;
  LogCapture capture_;
  Job job_;
};

TEST_F(ScheduledTaskTest, ANewTaskIsOverdueAndRunsAtTheNextRunRequestTurn) {
  auto task = MakeTask(60);
  task->Schedule("first");
  EXPECT_EQ(job_.runs, 0);
  RunRequestTurn();
  EXPECT_EQ(job_.runs, 1);
  EXPECT_EQ(task->GetLastRun(), kTaskNow);
  EXPECT_FALSE(task->IsArmed());
  EXPECT_TRUE(capture_.Contains("ScheduledTask: \"job\" invoked: immediately, reason:first"));

  // Within its interval: armed, due an interval after the last run.
  task->Schedule(nullptr);
  RunRequestTurn();
  EXPECT_EQ(job_.runs, 1);
  EXPECT_EQ(task->GetNextRun(), kTaskNow + 60);
}

TEST_F(ScheduledTaskTest, AnArmedTaskKeepsItsDueTimeAndTakesTheNewReason) {
  auto task = MakeTask(10);
  task->Schedule("a");
  RunRequestTurn();
  task->Schedule("b");
  const int64_t due = task->GetNextRun();
  CoreClock::seconds.fetch_add(5);
  task->Schedule("c");
  EXPECT_EQ(task->GetNextRun(), due);
  CoreClock::seconds.store(due - 1);
  SecondTurn(*task);
  EXPECT_EQ(job_.runs, 2);
  EXPECT_TRUE(capture_.Contains("ScheduledTask: \"job\" invoked: timer, reason:c"));
}

TEST_F(ScheduledTaskTest, OverdueOnlyWhenMoreThanOneIntervalHasPassed) {
  struct Case {
    int64_t sinceLastRun;
    bool runsAtOnce;
  };
  const Case cases[] = {{10, false}, {11, true}, {9, false}};
  for (const Case& c : cases) {
    Job job;
    ScheduledTask task(10, std::make_unique<ScheduledTaskCallback<Job, &Job::Work>>(&job), "job");
    CoreClock::seconds.store(kTaskNow);
    task.RunNow("prime");
    RunRequestTurn();
    ASSERT_EQ(job.runs, 1);
    CoreClock::seconds.store(kTaskNow + c.sinceLastRun);
    task.Schedule("again");
    RunRequestTurn();
    EXPECT_EQ(job.runs, c.runsAtOnce ? 2 : 1) << c.sinceLastRun;
    if (!c.runsAtOnce) {
      // Due at lastRun + interval: the next per-second turn at or after it.
      CoreClock::seconds.store(kTaskNow + 9);
      SecondTurn(task);
      EXPECT_EQ(job.runs, 2) << c.sinceLastRun;
    }
  }
}

TEST_F(ScheduledTaskTest, AFailedRunIsRetriedAtTheNextSecondAndDoesNotCountAsARun) {
  auto task = MakeTask(30);
  job_.succeed = false;
  task->Schedule("try");
  RunRequestTurn();
  EXPECT_EQ(job_.runs, 1);
  EXPECT_EQ(task->GetLastRun(), 0);
  EXPECT_TRUE(task->IsArmed());
  EXPECT_EQ(task->GetNextRun(), kTaskNow + 1);
  EXPECT_FALSE(capture_.Contains("invoked"));
  // Not on the next pass: at the next second.
  RunRequestTurn();
  EXPECT_EQ(job_.runs, 1);
  job_.succeed = true;
  SecondTurn(*task);
  EXPECT_EQ(job_.runs, 2);
  EXPECT_EQ(task->GetLastRun(), kTaskNow + 1);
  EXPECT_FALSE(task->IsArmed());
}

TEST_F(ScheduledTaskTest, RunNowIgnoresTheIntervalAndCancelReturnsToIdle) {
  auto task = MakeTask(3600);
  task->RunNow("now");
  RunRequestTurn();
  task->RunNow("again");
  RunRequestTurn();
  EXPECT_EQ(job_.runs, 2);

  task->RunNow("cancelled");
  task->Cancel();
  RunRequestTurn();
  SecondTurn(*task);
  EXPECT_EQ(job_.runs, 2);
  EXPECT_FALSE(task->IsArmed());
}

TEST_F(ScheduledTaskTest, TheIntervalFunctionIsAskedAtEachScheduling) {
  int32_t interval = 100;
  ScheduledTask task([&interval] { return interval; },
                     std::make_unique<ScheduledTaskCallback<Job, &Job::Work>>(&job_), "job");
  task.RunNow("prime");
  RunRequestTurn();
  task.Schedule("long");
  EXPECT_EQ(task.GetNextRun(), kTaskNow + 100);
  task.Cancel();
  interval = 5;
  task.Schedule("short");
  EXPECT_EQ(task.GetNextRun(), kTaskNow + 5);
}

TEST_F(ScheduledTaskTest, CallbackTemplatesBindMembers) {
  ScheduledTaskVoidCallback<Job, &Job::Touch> touch(&job_);
  EXPECT_TRUE(touch.Invoke());
  EXPECT_EQ(job_.runs, 1);
  ScheduledTaskCallbackWithArg<Job, std::string, &Job::WorkWith> withArg(&job_, "peer");
  EXPECT_TRUE(withArg.Invoke());
  EXPECT_TRUE(withArg.Invoke());
  EXPECT_EQ(job_.seen, (std::vector<std::string>{"peer", "peer"}));
}

// A task whose run-request turn runs a function of the test's.
class HookTask : public BaseTask {
 public:
  explicit HookTask(std::function<void()> onRunRequest) : onRunRequest_(std::move(onRunRequest)) {}
  void OnTick() override {}
  void OnRunRequest() override {
    ++turns;
    if (onRunRequest_) onRunRequest_();
  }
  int turns = 0;

 private:
  std::function<void()> onRunRequest_;
};

TEST_F(ScheduledTaskTest, TasksMadeDuringAWalkAreVisitedAndDestroyedOnesSkipped) {
  std::unique_ptr<HookTask> made;
  std::unique_ptr<HookTask> victim;
  HookTask maker([&] {
    if (!made) made = std::make_unique<HookTask>(nullptr);
    victim.reset();
  });
  victim = std::make_unique<HookTask>(nullptr);
  RunRequestTurn();
  EXPECT_EQ(maker.turns, 1);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->turns, 1);
  EXPECT_FALSE(victim);
  RunRequestTurn();
  EXPECT_EQ(maker.turns, 2);
  EXPECT_EQ(made->turns, 2);
}

TEST_F(ScheduledTaskTest, NoTaskIsRegisteredOnceTheThreadIsStopping) {
  SyncMessageThread::Instance().SetStopFlag(true);
  HookTask task(nullptr);
  SyncMessageThread::Instance().SetStopFlag(false);
  RunRequestTurn();
  EXPECT_EQ(task.turns, 0);
}

}  // namespace
