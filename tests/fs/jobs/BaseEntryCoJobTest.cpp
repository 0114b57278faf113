/*
 * Runs co-jobs on a real controller with its pools and compares the exact order of recorded
 * events. The test job logs each step choice, each stretch of coroutine body with its thread, and
 * its own destruction. A suspended coroutine hands control back, the job is queued again, and the
 * next step choice resumes it where it stopped. The log therefore shows how often a job passed
 * through the queue and on which side it ran.
 */
#include "fs/jobs/BaseEntryCoJob.h"

#include <gtest/gtest.h>

#include <coroutine>
#include <memory>
#include <string>

#include "core/SyncMessageThread.h"
#include "support/ControllerOnPools.h"

namespace {

using Step = BaseEntryJob::Step;

// A co-job whose disk coroutine suspends diskSuspensions times and whose
// core coroutine suspends coreSuspensions times, recording each step and
// the thread it ran on.
class SuspendingJob : public BaseEntryCoJob {
 public:
  SuspendingJob(SyncFilesController& controller, int32_t firstStep, int diskSuspensions,
                int coreSuspensions, JobRecorder& recorder)
      : BaseEntryCoJob(controller),
        firstStep_(firstStep),
        diskSuspensions_(diskSuspensions),
        coreSuspensions_(coreSuspensions),
        recorder_(recorder) {}
  // Normally the last event of a job, so a wait that counts it also proves the job no longer needs
  // the recorder it holds by reference.
  ~SuspendingJob() override { recorder_.Add("destroyed"); }

  int32_t GetFirstStep(SyncFilesController& /*controller*/) override { return firstStep_; }
  int32_t GetNextStep(SyncFilesController& controller) override {
    // The base class picks the step and this override only logs it, so one "step" event stands for
    // one pass through the queue.
    const int32_t step = BaseEntryCoJob::GetNextStep(controller);
    recorder_.Add(std::string("step ") + EntryJobStepName(step));
    return step;
  }
  QM_COROUTINE Task CoPerform(SyncFilesController& /*controller*/,
                              CoUtil::Scheduler& /*scheduler*/) override {
    // The counter lives in the coroutine frame and survives suspension: with 2 suspensions the
    // body logs two parts, then the end, over three passes.
    for (int i = 0; i < diskSuspensions_; ++i) {
      recorder_.Add(Where("disk part"));
      co_await std::suspend_always{};
    }
    recorder_.Add(Where("disk end"));
  }
  QM_COROUTINE Task CoComplete(SyncFilesController& /*controller*/,
                               CoUtil::Scheduler& /*scheduler*/) override {
    for (int i = 0; i < coreSuspensions_; ++i) {
      recorder_.Add(Where("core part"));
      co_await std::suspend_always{};
    }
    recorder_.Add(Where("core end"));
  }

 private:
  static std::string Where(const char* what) {
    // Tests only for the core thread; any other thread is labelled as a pool.
    return std::string(what) + (IsOnMessageThread() ? "@core" : "@pool");
  }

  int32_t firstStep_;
  int diskSuspensions_;
  int coreSuspensions_;
  JobRecorder& recorder_;
};

struct CoCase {
  const char* what;
  int32_t firstStep;
  int disk;
  int core;
  std::vector<std::string> expected;
};

TEST(BaseEntryCoJobTest, EachSuspensionPassesThroughTheQueueOnce) {
  ControllerOnPools pools;
  // Finishing the disk coroutine leads to the core coroutine without another step choice, so no
  // "step COMPLETE" stands between "disk end" and "core end".
  const CoCase cases[] = {
      {"a first COMPLETE never reaches a pool",
       Step::COMPLETE,
       0,
       0,
       {"step COMPLETE", "core end@core", "destroyed"}},
      {"a disk coroutine suspended twice",
       Step::PERFORM_DISK,
       2,
       0,
       {"step PERFORM_DISK", "disk part@pool", "step PERFORM_DISK", "disk part@pool",
        "step PERFORM_DISK", "disk end@pool", "core end@core", "destroyed"}},
      {"a core coroutine suspended once",
       Step::COMPLETE,
       0,
       1,
       {"step COMPLETE", "core part@core", "step COMPLETE", "core end@core", "destroyed"}},
      {"SKIP drops the job", Step::SKIP, 0, 0, {"step SKIP", "destroyed"}},
  };
  for (const CoCase& c : cases) {
    SCOPED_TRACE(c.what);
    JobRecorder recorder;
    ASSERT_TRUE(pools.OnCore([&] {
      pools.Controller().QueueJob(15,
                                  std::make_unique<SuspendingJob>(pools.Controller(), c.firstStep,
                                                                  c.disk, c.core, recorder),
                                  {});
    }));
    // The recorder dies with this iteration, so the job must have logged its destruction first.
    ASSERT_TRUE(recorder.WaitCount(c.expected.size()));
    ASSERT_TRUE(pools.WaitIdle());
    EXPECT_EQ(recorder.Events(), c.expected);
  }
}

// A co-job re-queued from a suspended core coroutine goes through a later
// core-thread pass, never inline inside the Complete that re-queued it.
TEST(BaseEntryCoJobTest, ACoreSuspensionIsNeverResumedInline) {
  ControllerOnPools pools;
  JobRecorder recorder;
  std::vector<std::string> inlineEvents;
  ASSERT_TRUE(pools.OnCore([&] {
    pools.Controller().QueueJob(
        15, std::make_unique<SuspendingJob>(pools.Controller(), Step::COMPLETE, 0, 2, recorder),
        {});
    // Copied while the core thread is still inside this callback, so it holds just what ran during
    // QueueJob itself.
    inlineEvents = recorder.Events();
  }));
  EXPECT_EQ(inlineEvents, (std::vector<std::string>{"step COMPLETE", "core part@core"}));
  // Seven events: three step choices, two suspended parts, the end and the destruction.
  ASSERT_TRUE(recorder.WaitCount(7));
  EXPECT_TRUE(pools.WaitIdle());
}

}  // namespace
