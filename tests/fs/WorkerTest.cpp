/*
 * A job is driven by hand here, without a worker thread, to check the activity it reports, its
 * name and what its two steps mean. SetActivity ties a job to a monitor, Run moves it through the
 * monitor's counts and points the detector at it, and EndActivity releases both. A false result
 * from Execute or Complete means that the job has been passed on and is not finished. The
 * coroutine test depends on that to requeue the same object.
 */
#include "fs/Worker.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/CoreLock.h"
#include "fs/jobs-monitor/JobActivityMonitor.h"
#include "fs/jobs-monitor/StuckJobDetector.h"
#include "support/FakeMonotonicSeconds.h"
#include "support/LogCapture.h"

namespace {

class TestJob : public Worker::Job {
 public:
  bool Execute() override { return true; }
  bool Complete() override { return true; }
};

std::shared_ptr<JobActivityMonitor> NewMonitor() {
  return std::make_shared<JobActivityMonitor>(300, false);
}

TEST(WorkerJob, AnActivityIsTakenOnlyFromNoneOrTheGenericOne) {
  struct Case {
    int32_t first;
    int32_t second;
    int32_t kept;
    const char* logged;  // null: nothing
  };
  // Activity 0 is none and 15 is the generic one. A specific activity replaces 15, but neither 15
  // nor another specific one replaces it: 6 then 15 stays 6 silently, while 6 then 7 stays 6 and
  // is logged.
  const Case cases[] = {
      {0, 0, 0, nullptr},
      {15, 6, 6, nullptr},
      {6, 15, 6, nullptr},
      {6, 6, 6, nullptr},
      {6, 7, 6, "Attempt to change activity from hashing(6) to read_from_disk(7)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second));
    LogCapture capture;
    // Held by the test for the whole case, because the job does not keep its monitor alive.
    const std::shared_ptr<JobActivityMonitor> monitor = NewMonitor();
    TestJob job;
    job.SetActivity(c.first, monitor);
    job.SetActivity(c.second, monitor);
    EXPECT_EQ(job.GetActivity(), c.kept);
    // Setting activity 0 records no monitor, even though one was passed.
    EXPECT_EQ(job.GetActivityMonitor(), c.kept == 0 ? nullptr : monitor);
    if (c.logged == nullptr) {
      EXPECT_EQ(capture.Count(), 0u);
    } else {
      EXPECT_TRUE(capture.Contains(c.logged));
    }
  }
}

TEST(WorkerJob, AGenericJobKeepsItsLivingMonitorAndTakesANewOneWhenItsOwnIsGone) {
  std::shared_ptr<JobActivityMonitor> first = NewMonitor();
  const std::shared_ptr<JobActivityMonitor> second = NewMonitor();
  TestJob keeps;
  keeps.SetActivity(15, first);
  // The activity changes from 15 to 6, but the monitor stays the first one as long as that is
  // alive.
  keeps.SetActivity(6, second);
  EXPECT_EQ(keeps.GetActivityMonitor(), first);

  TestJob replaces;
  replaces.SetActivity(15, first);
  // Drops the only owning reference; the job that still refers to it must then report null.
  first.reset();
  EXPECT_EQ(replaces.GetActivityMonitor(), nullptr) << "a gone monitor is not kept alive";
  replaces.SetActivity(6, second);
  EXPECT_EQ(replaces.GetActivityMonitor(), second);
}

TEST(WorkerJob, TheNameIsTheDemangledClassNameAndStaysTheSame) {
  struct LocalJob : TestJob {};
  LocalJob job;
  const char* name = job.GetName();
  EXPECT_NE(std::string(name).find("LocalJob"), std::string::npos) << name;
  EXPECT_EQ(std::string(name).find("class "), std::string::npos);
  // Compares the pointers, not the text: the second call has to return the same buffer.
  EXPECT_EQ(job.GetName(), name) << "computed once";
  // A new job belongs to no queue until one is set.
  EXPECT_EQ(job.GetCompletionQueueId(), -1);
}

TEST(WorkerJob, ARunReportsThroughTheMonitorAndTheDetectorUntilTheActivityEnds) {
  FakeMonotonicSeconds clock;
  const std::shared_ptr<JobActivityMonitor> monitor =
      std::make_shared<JobActivityMonitor>(0, true);  // stuck at once, every job listed
  StuckJobDetector detector;
  class WaitsJob : public TestJob {
   public:
    // False by default, so Run sees a job that was passed on; the last case sets the flag to
    // finish normally.
    bool Execute() override { return finish_; }
    bool finish_ = false;
  };
  WaitsJob job;
  job.SetActivity(6, monitor);
  job.NotifyQueued();
  EXPECT_EQ(monitor->GetPendingCount(6), 1);
  // Its work passes it on: it still counts as running.
  EXPECT_FALSE(job.Run(&detector));
  // Run moves the job from pending to active, so the counts go from 1 and 0 to 0 and 1.
  EXPECT_EQ(monitor->GetPendingCount(6), 0);
  EXPECT_EQ(monitor->GetActiveCount(6), 1);
  // The detector goes on watching after Run has returned, since the job's activity has not ended.
  EXPECT_EQ(detector.GetJob(), &job);
  {
    ScopedCoreLock lock;
    detector.Check();
    EXPECT_EQ(monitor->GetStuckJobs().size(), 1u);
    // The change shows only at the next Check, which rebuilds the answer from the job's current
    // state.
    job.SetBusy(false);
    detector.Check();
    EXPECT_TRUE(monitor->GetStuckJobs().empty()) << "a job that is not busy is not stuck";
  }
  // Ends the watch and moves the job from active to finished. Until this call the detector still
  // points at the job.
  job.EndActivity();
  EXPECT_EQ(detector.GetJob(), nullptr);
  EXPECT_EQ(monitor->GetActiveCount(6), 0);
  EXPECT_EQ(monitor->GetFinishedCount(6), 1);

  // Without activity nothing is watched or counted.
  WaitsJob plain;
  plain.finish_ = true;
  EXPECT_TRUE(plain.Run(&detector));
  EXPECT_EQ(detector.GetJob(), nullptr);
}

TEST(WorkerJob, InstantAndCoroutineJobsRunTheirStepsWhereTheyShould) {
  int steps = 0;
  class Inner : public TestJob {
   public:
    explicit Inner(int* steps) : steps_(steps) {}
    // Adds 1 where Complete adds 10, so the total shows which steps ran: 1 + 10 = 11 means each
    // ran once.
    bool Execute() override { return ++*steps_ > 0; }
    bool Complete() override {
      *steps_ += 10;
      return false;
    }

   private:
    int* steps_;
  };
  Worker::InstantCompleteJob instant(std::make_unique<Inner>(&steps));
  EXPECT_TRUE(instant.Execute());
  EXPECT_EQ(steps, 11) << "both steps of the inner job ran in Execute";
  // The wrapper answers true even though the inner Complete returned false.
  EXPECT_TRUE(instant.Complete());

  // A coroutine that suspends twice: requeued twice, finished once.
  struct Counts {
    int requeued = 0;
    int finished = 0;
  };
  class TwoStepJob : public Worker::CoJob {
   public:
    TwoStepJob(Counts* counts, int suspensions) : counts_(counts), suspensions_(suspensions) {}
    // Receives ownership of the job itself and parks it in the job's own member. The loop below
    // must take it out again, or the job would keep itself alive.
    void Requeue(std::unique_ptr<Worker::Job> self) override {
      ++counts_->requeued;
      requeued_ = std::move(self);
    }
    Task CoPerform(std::shared_ptr<Context>) override {
      // Each suspension hands control back to the caller and costs one more round of Execute and
      // Complete.
      for (int i = 0; i < suspensions_; ++i) co_await std::suspend_always();
    }
    void OnFinished() override { ++counts_->finished; }
    std::unique_ptr<Worker::Job> requeued_;

   private:
    Counts* counts_;
    const int suspensions_;
  };
  for (const int suspensions : {0, 2}) {
    Counts counts;
    std::unique_ptr<Worker::Job> job = std::make_unique<TwoStepJob>(&counts, suspensions);
    for (;;) {
      ASSERT_TRUE(job->Execute());
      // Complete may pass ownership to Requeue, so the loop must let go first, or the job would
      // have two owners.
      Worker::Job* raw = job.release();
      if (raw->Complete()) {
        delete raw;
        break;
      }
      // Complete returned false, so the job now sits in its own member. With two suspensions this
      // happens twice, and the third round returns true and deletes the job.
      job = std::move(static_cast<TwoStepJob*>(raw)->requeued_);
      ASSERT_EQ(job.get(), raw);
    }
    EXPECT_EQ(counts.requeued, suspensions);
    EXPECT_EQ(counts.finished, 1);
  }
}

}  // namespace
