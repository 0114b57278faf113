/*
 * Drives a JobActivityMonitor through a job's life (queued, started, finished) and through marking
 * and unmarking stuck jobs, then reads back its counters, lists and JSON report. Most tests call
 * the monitor directly and hold the core lock, with a fake clock where time matters. Whether a
 * running job is listed depends on someone watching, so several tests differ mainly in when a
 * watcher is added or removed. The last test lets real threads and detectors do the reporting
 * while watching is switched on and off.
 */
#include "fs/jobs-monitor/JobActivityMonitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/CoreLock.h"
#include "core/RunContext.h"
#include "core/TransferSettings.h"
#include "fs/Worker.h"
#include "fs/jobs-monitor/JobActivityInfo.h"
#include "fs/jobs-monitor/StuckJobDetector.h"
#include "support/FakeMonotonicSeconds.h"
#include "support/LogCapture.h"

namespace {

// A job with a chosen activity and description. Without a monitor argument it is tied to none, and
// the test hands it to the monitor's methods itself.
class DescribedJob : public Worker::Job {
 public:
  DescribedJob(int32_t activity, std::string description,
               const std::weak_ptr<JobActivityMonitor>& monitor = {})
      : description_(std::move(description)) {
    SetActivity(activity, monitor);
  }
  bool Execute() override { return true; }
  bool Complete() override { return true; }
  std::string GetDescription() const override { return description_; }

 private:
  std::string description_;
};

TEST(JobActivityMonitor, TakesItsTimeOutAndSwitchFromTheSettingsAndKeepsTheSmallerThreshold) {
  RunContext context;
  const std::shared_ptr<JobActivityMonitor> defaults =
      JobActivityMonitor::Create(*context.settings);
  EXPECT_EQ(defaults->GetStuckTimeout(), 300);
  // The threshold is the smaller of 5 and the time-out: min(5, 300) = 5 here, and min(5, 3) = 3
  // for the second monitor.
  EXPECT_EQ(defaults->GetLongRunningThreshold(), 5);
  EXPECT_FALSE(defaults->IsMonitoringForced());

  ASSERT_TRUE(context.settings->SetValueFromText(TransferSettings::kDetectStuckJobsTimeout, "3"));
  ASSERT_TRUE(
      context.settings->SetValueFromText(TransferSettings::kForceMonitoringActiveJobs, "true"));
  const std::shared_ptr<JobActivityMonitor> monitor = JobActivityMonitor::Create(*context.settings);
  EXPECT_EQ(monitor->GetStuckTimeout(), 3);
  EXPECT_EQ(monitor->GetLongRunningThreshold(), 3);
  EXPECT_TRUE(monitor->IsMonitoringForced());

  // The threshold goes back to 5, so it follows from the current time-out and is not lowered for
  // good by the earlier 3.
  monitor->SetStuckTimeout(600);
  EXPECT_EQ(monitor->GetStuckTimeout(), 600);
  EXPECT_EQ(monitor->GetLongRunningThreshold(), 5);
}

class JobActivityMonitorStuckTest : public testing::Test {
 protected:
  // Declared first, so the core lock is taken before the monitor is made and is held until after
  // it is destroyed.
  ScopedCoreLock coreLock_;
  LogCapture capture_{2};
  JobActivityMonitor monitor_{300, false};
};

TEST_F(JobActivityMonitorStuckTest, MarkingAndUnmarkingSetTheChangedFlagOnceAndLogTheJob) {
  DescribedJob hashing(6, "/data/big.iso offset: 4096");
  EXPECT_FALSE(monitor_.TakeStuckJobsChanged());

  monitor_.MarkStuck(&hashing, 100);
  // The later time of 200 neither logs again nor replaces the first mark.
  monitor_.MarkStuck(&hashing, 200);
  EXPECT_EQ(capture_.Count(), 1u) << "a job already marked stays as it was";
  const std::string line = capture_.Lines().at(0);
  // The pointer in the line differs from run to run, so only the fixed start and the info part are
  // compared.
  EXPECT_EQ(line.rfind("ActivityMonitor: Job stuck: p=", 0), 0u) << line;
  EXPECT_NE(line.find(", info=" + std::string(hashing.GetName()) + "(/data/big.iso offset: 4096)"),
            std::string::npos)
      << line;
  EXPECT_TRUE(monitor_.TakeStuckJobsChanged());
  EXPECT_FALSE(monitor_.TakeStuckJobsChanged()) << "reading clears the flag";
  // The list puts the activity's description from the table before the job's own text, while the
  // log line carries the job's name instead.
  EXPECT_EQ(monitor_.GetStuckJobs(),
            std::vector<std::string>{"Hashing file: /data/big.iso offset: 4096"});

  capture_.Clear();
  monitor_.UnmarkStuck(&hashing);
  EXPECT_TRUE(monitor_.TakeStuckJobsChanged());
  EXPECT_TRUE(monitor_.GetStuckJobs().empty());
  ASSERT_EQ(capture_.Count(), 1u);
  EXPECT_EQ(capture_.Lines()[0].rfind("ActivityMonitor: Job is no longer stuck: p=", 0), 0u);

  // The job was already unmarked above, so this call finds nothing to remove and must leave the
  // flag down.
  monitor_.UnmarkStuck(&hashing);
  EXPECT_FALSE(monitor_.TakeStuckJobsChanged()) << "unmarking an unknown job changes nothing";
}

// The script and the generic activity are both listed here, although the serializer of the API
// report leaves their stuck jobs out. Only the job with activity 0, which has no row in the table,
// is missing.
TEST_F(JobActivityMonitorStuckTest, TheListHoldsEveryStuckJobOfAKnownActivity) {
  DescribedJob script(JobActivityInfo::kRunningScript, "nightly duration: 400");
  DescribedJob generic(JobActivityInfo::kDetectStuck, "seed.torrent");
  DescribedJob unknown(0, "no activity");
  monitor_.MarkStuck(&script, 1);
  monitor_.MarkStuck(&generic, 2);
  monitor_.MarkStuck(&unknown, 3);
  std::vector<std::string> texts = monitor_.GetStuckJobs();
  // Sorted first, so the test does not depend on the order in which the monitor keeps its stuck
  // jobs.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"Processing torrent file: seed.torrent",
                                             "Running script: nightly duration: 400"}));
}

// A monitor with a watcher or without, on a clock the test moves; the test
// stands for the core thread.
class JobActivityMonitorReportTest : public testing::Test {
 protected:
  std::string Report() { return monitor_->GetApiReport().ToJson(); }
  // Keeps the order of a real job: queueing raises the pending count and starting takes it down
  // again, so a start without a queueing would upset the count.
  void Start(const Worker::Job& job) {
    monitor_->OnJobQueued(job);
    monitor_->OnJobStarted(job);
  }

  ScopedCoreLock coreLock_;
  FakeMonotonicSeconds clock_;
  std::shared_ptr<JobActivityMonitor> monitor_ = std::make_shared<JobActivityMonitor>(300, false);
};

// Follows one job with no watcher. Queueing takes pending from 0 to 1, starting removes it from
// the report without listing the job as active, and finishing raises the finished count to 1.
TEST_F(JobActivityMonitorReportTest, AnUnwatchedJobOnlyMovesTheCounters) {
  DescribedJob job(6, "f.bin", monitor_);
  monitor_->OnJobQueued(job);
  EXPECT_EQ(monitor_->GetPendingCount(6), 1);
  EXPECT_EQ(Report(), "{\"pending\":{\"hashing\":1}}");
  monitor_->OnJobStarted(job);
  EXPECT_EQ(monitor_->GetActiveCount(6), 0) << "nobody watches: not listed";
  EXPECT_EQ(Report(), "{}");
  monitor_->OnJobFinished(job);
  EXPECT_EQ(monitor_->GetPendingCount(6), 0);
  EXPECT_EQ(monitor_->GetFinishedCount(6), 1);
  EXPECT_EQ(Report(), "{}") << "no recent text was kept";
}

// Only the job that finished last leaves a text behind, so a.bin does not appear. Both jobs finish
// in the second in which b.bin started; 59 seconds later its text is still shown, at 60 it is not.
TEST_F(JobActivityMonitorReportTest, TheLastFinishedJobIsShownOnceWithinAMinuteOfItsLastTime) {
  struct Case {
    int64_t wait;
    bool shown;
  };
  for (const Case c : {Case{59, true}, Case{60, false}}) {
    SCOPED_TRACE(c.wait);
    monitor_->AddWatcher();
    DescribedJob first(6, "a.bin", monitor_);
    DescribedJob last(6, "b.bin", monitor_);
    Start(first);
    clock_.Advance(1);
    Start(last);
    EXPECT_EQ(monitor_->GetActiveCount(6), 2);
    monitor_->OnJobFinished(first);
    monitor_->OnJobFinished(last);
    clock_.Advance(c.wait);
    EXPECT_EQ(Report(), c.shown ? "{\"active\":{\"hashing\":[\"b.bin\"]}}" : "{}");
    // The first report used the text up, so a second one at the same time is empty.
    EXPECT_EQ(Report(), "{}") << "a recent text is reported once";
    // Ends this round's watching, so the next round starts without a watcher.
    monitor_->RemoveWatcher();
  }
}

TEST_F(JobActivityMonitorReportTest, TheLastWatcherGoneEmptiesRecentTextsUnlessForced) {
  for (const bool forced : {false, true}) {
    SCOPED_TRACE(forced);
    // Replaces the fixture's monitor, because forcing is chosen when a monitor is made.
    monitor_ = std::make_shared<JobActivityMonitor>(300, forced);
    monitor_->AddWatcher();
    monitor_->AddWatcher();
    DescribedJob job(8, "out.bin", monitor_);
    Start(job);
    monitor_->OnJobFinished(job);
    // Each AddWatcher needs its own RemoveWatcher; after these two nobody watches. The text of the
    // finished job then survives only in the forced monitor.
    monitor_->RemoveWatcher();
    monitor_->RemoveWatcher();
    EXPECT_EQ(Report(), forced ? "{\"active\":{\"write_to_disk\":[\"out.bin\"]}}" : "{}");
  }
}

TEST_F(JobActivityMonitorReportTest, ABusyJobOverTheTimeOutIsLeftToTheStuckList) {
  monitor_->AddWatcher();
  DescribedJob busy(6, "busy.bin", monitor_);
  DescribedJob waiting(7, "waiting.bin", monitor_);
  // Both jobs are equally old below, so the busy flag alone decides which one drops out of the
  // active list.
  waiting.SetBusy(false);
  Start(busy);
  Start(waiting);
  // Exactly the time-out. The busy job already leaves the active list but is not marked stuck yet,
  // so for now the report names it nowhere.
  clock_.Advance(300);
  EXPECT_EQ(Report(), "{\"active\":{\"read_from_disk\":[\"waiting.bin\"]}}");

  // Marked with its start time. After 20 more seconds the report counts 300 + 20 = 320.
  monitor_->MarkStuck(&busy, clock_.Now() - 300);
  clock_.Advance(20);
  EXPECT_EQ(Report(),
            "{\"active\":{\"read_from_disk\":[\"waiting.bin\"]},"
            "\"stuck\":{\"hashing\":[\"busy.bin, works too long (320 secs)\"]}}");
  EXPECT_TRUE(monitor_->HasStuckJobs());

  // A folder in cloud storage: nothing is stuck, every job is active.
  monitor_->SetStuckDetectionEnabled(false);
  EXPECT_FALSE(monitor_->HasStuckJobs());
  EXPECT_TRUE(monitor_->GetStuckJobs().empty());
  // With detection off, the age of the busy job no longer keeps it out of the active list, so both
  // jobs show.
  EXPECT_EQ(Report(),
            "{\"active\":{\"hashing\":[\"busy.bin\"],\"read_from_disk\":[\"waiting.bin\"]}}");

  monitor_->SetStuckDetectionEnabled(true);
  // The monitor was given the address of a local job, so the mark is withdrawn before the job goes
  // out of scope.
  monitor_->UnmarkStuck(&busy);
  monitor_->OnJobFinished(busy);
  monitor_->OnJobFinished(waiting);
}

TEST_F(JobActivityMonitorReportTest, StuckAndLongRunningTimesFollowTheTimeOut) {
  const int64_t now = clock_.Now();
  // A time of 0 or below does not count as stuck; only a positive start time is measured against
  // the time-out.
  EXPECT_FALSE(monitor_->IsStuckSince(0));
  EXPECT_FALSE(monitor_->IsStuckSince(-1));
  EXPECT_FALSE(monitor_->IsStuckSince(now - 299));
  // The limit is inclusive: 300 seconds is stuck and 299 is not. The same holds for the
  // long-running limit of 5 below.
  EXPECT_TRUE(monitor_->IsStuckSince(now - 300));
  EXPECT_FALSE(monitor_->IsLongRunningSince(now - 4));
  EXPECT_TRUE(monitor_->IsLongRunningSince(now - 5));

  monitor_->AddLongRunningJob(11);
  monitor_->AddLongRunningJob(11);
  // Long-running jobs are counted for each activity: two added and one removed leave one, and the
  // next removal brings it to none.
  monitor_->RemoveLongRunningJob(11);
  EXPECT_TRUE(monitor_->HasLongRunningJobs(11));
  EXPECT_FALSE(monitor_->HasLongRunningJobs(6));
  monitor_->RemoveLongRunningJob(11);
  EXPECT_FALSE(monitor_->HasLongRunningJobs(11));
}

TEST_F(JobActivityMonitorReportTest, ProgressOfAJobEnteredLateIsCountedAndLeavesWithIt) {
  // Watching began after the job started: its detector enters it.
  DescribedJob job(6, "late.bin", monitor_);
  Start(job);
  monitor_->AddWatcher();
  // The job now reaches the monitor by two calls. Were it counted twice, the single OnJobFinished
  // below could not bring the count back to 0.
  monitor_->UpdateActiveJob(job, clock_.Now());
  monitor_->AddActiveJob(job, clock_.Now());
  EXPECT_EQ(monitor_->GetActiveCount(6), 1) << "one entry, counted once";
  monitor_->OnJobFinished(job);
  EXPECT_EQ(monitor_->GetActiveCount(6), 0);
  // The entry is gone with its job: a report reads nothing of it.
  EXPECT_EQ(Report(), "{\"active\":{\"hashing\":[\"late.bin\"]}}");
  EXPECT_EQ(Report(), "{}");
}

// The monitor reads its time through a function without arguments, so the value that the test
// moves lives outside the test.
std::atomic<int64_t> fakeMilliseconds{0};

int64_t ReadFakeMilliseconds() {
  return fakeMilliseconds.load();
}

// Finished jobs gather until at least a second or so has passed since the reference time; then the
// rate is worked out over the whole interval and the count starts again from 0.
TEST(JobActivityMonitorRates, RatesCoverTheWholeIntervalSinceTheLastComputation) {
  fakeMilliseconds = 1000000;
  JobActivityMonitor monitor(300, false, &ReadFakeMilliseconds);
  DescribedJob job(6, "f.bin");
  for (int i = 0; i < 30; ++i) monitor.OnJobFinished(job);

  monitor.UpdateJobRates();
  EXPECT_EQ(monitor.GetFinishedCount(6), 30) << "the first call only sets the reference";
  fakeMilliseconds += 500;
  monitor.UpdateJobRates();
  // Neither the count nor the reference time may change here. Had this call moved the reference,
  // the next one would divide 30 jobs by 1 second and give 30.
  EXPECT_EQ(monitor.GetFinishedCount(6), 30) << "half a second is left to grow";
  EXPECT_EQ(monitor.GetJobsPerSecond(6), 0);
  // Now 500 + 1000 = 1500 ms since the reference, and 30 jobs / 1.5 s = 20 per second.
  fakeMilliseconds += 1000;
  monitor.UpdateJobRates();
  EXPECT_EQ(monitor.GetJobsPerSecond(6), 20);
  EXPECT_EQ(monitor.GetFinishedCount(6), 0);
  EXPECT_EQ(monitor.GetJobsPerSecond(7), 0);
}

// Worker threads report their jobs while the core thread checks their
// detectors, reports and switches watching on and off: the counts come out
// even, and the ThreadSanitizer build sees every shared field guarded.
TEST(JobActivityMonitorThreads, JobsReportedFromManyThreadsLeaveTheCountsEven) {
  class PassedOnJob : public Worker::Job {
   public:
    explicit PassedOnJob(const std::shared_ptr<JobActivityMonitor>& monitor) {
      SetActivity(6, monitor);
    }
    // Returning false passes the job on, so after Run it stays attached to its detector until
    // EndActivity.
    bool Execute() override { return false; }
    bool Complete() override { return true; }
    std::string GetDescription() const override { return "f.bin"; }
  };
  constexpr int kThreads = 4;
  constexpr int kJobs = 2000;
  FakeMonotonicSeconds clock;
  const std::shared_ptr<JobActivityMonitor> monitor =
      std::make_shared<JobActivityMonitor>(300, false);
  // One detector for each thread, since a thread has one job attached at a time. They are declared
  // before the threads and so outlive them.
  StuckJobDetector detectors[kThreads];
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kJobs; ++i) {
        PassedOnJob job(monitor);
        job.NotifyQueued();
        job.Run(&detectors[t]);
        detectors[t].Touch();
        job.SetBusy(false);
        // Detaches the job before it goes out of scope at the end of this round; the core loop may
        // be checking the same detector meanwhile.
        job.EndActivity();
      }
      // The core loop runs until each worker has counted itself out here.
      --running;
    });
  }
  {
    ScopedCoreLock coreLock;
    // Even passes add a watcher and odd ones remove it, so the number of watchers moves between 0
    // and 1. Jobs therefore start watched and finish unwatched, and the other way round.
    for (int pass = 0; running.load() > 0; ++pass) {
      if (pass % 2 == 0) {
        monitor->AddWatcher();
      } else {
        monitor->RemoveWatcher();
      }
      for (StuckJobDetector& detector : detectors) detector.Check();
      monitor->GetApiReport();
      static_cast<void>(monitor->HasStuckJobs());
    }
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(monitor->GetPendingCount(6), 0);
  EXPECT_EQ(monitor->GetActiveCount(6), 0);
  // 4 * 2000 = 8000. Nothing here calls UpdateJobRates, which would set the count back to 0.
  EXPECT_EQ(monitor->GetFinishedCount(6), kThreads * kJobs);
}

}  // namespace
