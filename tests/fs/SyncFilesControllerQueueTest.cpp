#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/CoreLock.h"
#include "core/SyncMessageThread.h"
#include "fs/ScanContext.h"
#include "fs/SharedScanState.h"
#include "fs/SyncFilesController.h"
#include "fs/SyncTrashFolder.h"
#include "fs/strategy/FilesControllerStrategy.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/util/PathVector.h"
#include "logging/LogCategory.h"
#include "logging/LogClass.h"
#include "support/ControllerOnPools.h"
#include "support/FakeFilesController.h"
#include "support/LogCapture.h"
#include "support/WaitFor.h"
#include "torrent/TorrentController.h"

namespace {

using Step = BaseEntryJob::Step;

class SyncFilesControllerQueueTest : public testing::Test {
 protected:
  ~SyncFilesControllerQueueTest() override {
    holder_.ReleaseAll();
    EXPECT_TRUE(pools_.WaitIdle());
  }

  SyncFilesController& Controller() { return pools_.Controller(); }
  // Lines are written by the log's writer; what is queued is written first.
  static bool Logged(const LogCapture& log, const std::string& text) {
    LogClass::Instance().Flush();
    return log.Contains(text);
  }

  // Queues a test job from the test thread under the core lock.
  void Queue(const std::string& path, FCPriority priority, int32_t step, bool held,
             QueueJobParams params = {}) {
    ScopedCoreLock lock;
    Controller().QueueJob(15,
                          std::make_unique<TestEntryJob>(Controller(), path, priority, step,
                                                         &recorder_, held ? &holder_ : nullptr),
                          params);
  }
  uint64_t LockCount() {
    ScopedCoreLock lock;
    return Controller().GetJobTree().GetLockCount();
  }
  uint64_t Waiting(FCPriority c) {
    ScopedCoreLock lock;
    return Controller().GetCounter(c);
  }

  ControllerOnPools pools_;
  JobRecorder recorder_;
  JobHolder holder_;
};

// With disk_worker_pool_size 4, forty path-locked jobs run at once; the
// forty-first waits in its list until one of them is destroyed.
TEST_F(SyncFilesControllerQueueTest, FortyJobsRunAndTheFortyFirstStartsWhenOneEnds) {
  EXPECT_EQ(Controller().GetRunningJobsLimit(), 40u);
  for (int i = 0; i <= 40; ++i) Queue("p" + std::to_string(i), 3, Step::PERFORM, true);
  ASSERT_TRUE(holder_.WaitCount(40));
  pools_.Settle();
  EXPECT_EQ(holder_.Count(), 40u);
  EXPECT_EQ(LockCount(), 40u);
  EXPECT_EQ(Waiting(3), 1u);
  const std::vector<std::string> held = holder_.Paths();
  EXPECT_EQ(std::count(held.begin(), held.end(), "p40"), 0);

  ASSERT_TRUE(holder_.Release("p7"));
  ASSERT_TRUE(WaitFor([&] { return holder_.Paths().back() == "p40"; }));
  EXPECT_EQ(LockCount(), 40u);
  EXPECT_EQ(Waiting(3), 0u);
}

// A job for a/b waits while a or a/b/c is held, and holds back what is
// behind it in its list and in lower lists; a higher class goes on.
TEST_F(SyncFilesControllerQueueTest, ABlockedHeadHoldsItsListAndLowerOnes) {
  for (const char* heldPath : {"a", "a/b/c"}) {
    SCOPED_TRACE(heldPath);
    JobRecorder recorder;
    Queue(heldPath, 3, Step::PERFORM, true);
    ASSERT_TRUE(holder_.WaitCount(1));
    {
      ScopedCoreLock lock;
      for (auto [path, priority] : {std::pair{"a/b", 3u}, {"x", 3u}, {"y", 2u}, {"z", 4u}}) {
        Controller().QueueJob(
            15,
            std::make_unique<TestEntryJob>(Controller(), path, priority, Step::COMPLETE, &recorder),
            {});
      }
    }
    pools_.Settle();
    EXPECT_EQ(recorder.Events(), std::vector<std::string>{"z"});
    ASSERT_TRUE(holder_.Release(heldPath));
    ASSERT_TRUE(recorder.WaitCount(4));
    EXPECT_EQ(recorder.Events(), (std::vector<std::string>{"z", "a/b", "x", "y"}));
    ASSERT_TRUE(pools_.WaitIdle());
  }
}

// Lists are served from class 5 down to 0; class 0 waits while the torrent
// controller holds the share's idle work back, and a release rechecks it.
TEST_F(SyncFilesControllerQueueTest, ClassesAreServedFromFiveDownAndIdleWorkWaitsForTorrents) {
  Queue("", 3, Step::PERFORM, true);  // the root, so that nothing starts meanwhile
  ASSERT_TRUE(holder_.WaitCount(1));
  for (FCPriority c = 0; c <= 5; ++c) Queue("c" + std::to_string(c), c, Step::COMPLETE, false);
  pools_.Settle();
  EXPECT_EQ(recorder_.Events(), (std::vector<std::string>{"root", "perform root"}));
  {
    ScopedCoreLock lock;
    EXPECT_TRUE(Controller().HasQueuedJobsAbove(0));
    EXPECT_FALSE(Controller().HasQueuedJobsAbove(5));
  }

  TorrentController::SetSharePrioritized(Controller().shareId, true);
  ASSERT_TRUE(holder_.Release(""));
  ASSERT_TRUE(recorder_.WaitCount(7));
  pools_.Settle();
  EXPECT_EQ(recorder_.Events(),
            (std::vector<std::string>{"root", "perform root", "c5", "c4", "c3", "c2", "c1"}));
  {
    ScopedCoreLock lock;
    EXPECT_EQ(Controller().GetCounter(0), 1u);
    EXPECT_TRUE(Controller().HasQueuedJobsAbove(0)) << "the share is prioritised";
  }

  TorrentController::SetSharePrioritized(Controller().shareId, false);
  Queue("other", 3, Step::COMPLETE, false);  // its release rechecks the torrents
  ASSERT_TRUE(recorder_.WaitCount(9));
  EXPECT_EQ(recorder_.Events().back(), "c0");
}

// Idle work that the torrents held back gets its dispatch from
// ResumeIdleWork once they let it go, with nothing else queued or running
// that would bring one.
TEST_F(SyncFilesControllerQueueTest, ResumeIdleWorkDispatchesIdleWorkLeftAlone) {
  TorrentController::SetSharePrioritized(Controller().shareId, true);
  Queue("c0", 0, Step::COMPLETE, false);
  const auto resume = [this] {
    ScopedCoreLock lock;
    Controller().ResumeIdleWork();
  };
  resume();
  pools_.Settle();
  EXPECT_EQ(recorder_.Count(), 0u) << "the share is still prioritised";

  TorrentController::SetSharePrioritized(Controller().shareId, false);
  pools_.Settle();
  EXPECT_EQ(recorder_.Count(), 0u) << "nothing else brings a dispatch";
  resume();
  ASSERT_TRUE(recorder_.WaitCount(1));
  EXPECT_EQ(recorder_.Events(), std::vector<std::string>{"c0"});
}

// A job for the controller alone starts only when no path is locked, and
// nothing starts beside it.
TEST_F(SyncFilesControllerQueueTest, AJobForTheControllerAloneRunsAlone) {
  Queue("a", 3, Step::PERFORM, true);
  ASSERT_TRUE(holder_.WaitCount(1));
  Queue("", 3, Step::PERFORM_DISK, true);
  pools_.Settle();
  EXPECT_EQ(recorder_.Events(), (std::vector<std::string>{"a", "perform a"}));

  ASSERT_TRUE(holder_.Release("a"));
  ASSERT_TRUE(holder_.WaitCount(1));
  ASSERT_TRUE(recorder_.WaitCount(4));
  EXPECT_EQ(recorder_.Events(),
            (std::vector<std::string>{"a", "perform a", "root", "perform root"}));
  Queue("b", 5, Step::COMPLETE, false);
  pools_.Settle();
  EXPECT_EQ(recorder_.Count(), 4u) << "nothing starts beside the root";
  ASSERT_TRUE(holder_.Release(""));
  ASSERT_TRUE(recorder_.WaitCount(5));
  EXPECT_EQ(recorder_.Events().back(), "b");
}

// Each started job queues the next one from inside its start: in mode 0 the
// tenth nested QueueJob is deferred to a later core-thread pass, and what
// was deferred runs in calling order; in mode 2 every level runs at once.
TEST_F(SyncFilesControllerQueueTest, TheTenthNestedQueueJobIsDeferredInModeZeroOnly) {
  struct Case {
    uint8_t mode;
    std::vector<std::string> inline_;
  };
  const std::vector<std::string> deferredOrder = {"n10", "n11", "n12", "after10"};
  for (const Case& c : {Case{0, {"n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8", "n9"}},
                        Case{2,
                             {"n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8", "n9", "n10", "n11",
                              "n12", "after10"}}}) {
    SCOPED_TRACE(c.mode);
    JobRecorder recorder;
    QueueJobParams params;
    params.dispatchMode = c.mode;
    std::function<void(int)> queueLevel = [&](int level) {
      auto job = std::make_unique<TestEntryJob>(Controller(), "n" + std::to_string(level), 3,
                                                Step::COMPLETE, &recorder);
      job->onStart = [&, level] {
        if (level < 12) queueLevel(level + 1);
        if (level == 9) {
          Controller().QueueJob(
              15,
              std::make_unique<TestEntryJob>(Controller(), "after10", 3, Step::COMPLETE, &recorder),
              params);
        }
      };
      Controller().QueueJob(15, std::move(job), params);
    };
    std::vector<std::string> inlineEvents;
    ASSERT_TRUE(pools_.OnCore([&] {
      queueLevel(1);
      inlineEvents = recorder.Events();
    }));
    EXPECT_EQ(inlineEvents, c.inline_);
    ASSERT_TRUE(recorder.WaitCount(13));
    std::vector<std::string> all = c.inline_;
    if (c.mode == 0) all.insert(all.end(), deferredOrder.begin(), deferredOrder.end());
    EXPECT_EQ(recorder.Events(), all);
    ASSERT_TRUE(pools_.WaitIdle());
  }
}

// Calls from threads without the core lock reach the lists through the core
// thread, each thread's calls in its order, and every start is on the core
// thread.
TEST_F(SyncFilesControllerQueueTest, OtherThreadsQueueThroughTheCoreThreadInOrder) {
  constexpr int kThreads = 4;
  constexpr int kJobs = 25;
  std::vector<std::thread> threads;
  std::atomic<int> offCore{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kJobs; ++i) {
        const std::string name = std::to_string(t) + "/" + std::to_string(i);
        auto job =
            std::make_unique<TestEntryJob>(Controller(), name, 3, Step::COMPLETE, &recorder_);
        job->onStart = [&] {
          if (!IsOnMessageThread()) offCore.fetch_add(1);
        };
        Controller().QueueJob(15, std::move(job), {});
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_TRUE(recorder_.WaitCount(kThreads * kJobs));
  EXPECT_EQ(offCore.load(), 0);
  std::vector<int> next(kThreads, 0);
  for (const std::string& event : recorder_.Events()) {
    const int t = event[0] - '0';
    EXPECT_EQ(event, std::to_string(t) + "/" + std::to_string(next[t]++));
  }
}

// The step line with its queue sizes, the status text, and Shutdown: queued
// jobs destroyed unrun, a running one finishing, a later offer refused.
TEST_F(SyncFilesControllerQueueTest, LogsStepsAndShutsDown) {
  LogCapture log(LogCategory::kFiles);
  Queue("", 3, Step::PERFORM, true);  // the root: what follows stays queued
  ASSERT_TRUE(holder_.WaitCount(1));
  for (int i = 0; i < 3; ++i) Queue("q3-" + std::to_string(i), 3, Step::COMPLETE, false);
  for (int i = 0; i < 12; ++i) Queue("q1-" + std::to_string(i), 1, Step::COMPLETE, false);
  QueueJobParams now;
  now.runNow = true;
  Queue("r", 3, Step::PERFORM_DISK, true, now);
  ASSERT_TRUE(holder_.WaitCount(2));
  EXPECT_TRUE(Logged(
      log,
      "FC[T]: Setup entry job \"r\" for path \"r\", next state is \"PERFORM_DISK\", running 1/1, "
      "queue size 0 0 3 0 12 0 + 0"));
  EXPECT_TRUE(Logged(log,
                     "FC[T]: Setup entry job \"root\" for path \"\", next state is "
                     "\"PERFORM\", running 1/0, queue size 0 0 0 0 0 0 + 0"));
  {
    ScopedCoreLock lock;
    EXPECT_EQ(Controller().GetJobsStatusText(), "jobs_count: 1/1, strategy_idle: 1, refs: 1");
    EXPECT_FALSE(Controller().IsIdle());
    EXPECT_EQ(Controller().GetLiveJobs(1), 12);
    EXPECT_EQ(Controller().GetLiveHighPriorityWork(), 3 + 1)
        << "q3-* and the root; r runs now, uncounted";
    Controller().Shutdown();
    EXPECT_EQ(Controller().GetLiveJobs(1), 0);
  }
  EXPECT_TRUE(Logged(log, "FC[T]: removing all queued jobs"));
  EXPECT_EQ(recorder_.Count(), 2u + 2u + 15u) << "root, r, their performs and 15 unrun";
  for (const std::string& event : recorder_.Events()) {
    if (event.rfind("q", 0) == 0) ADD_FAILURE() << event << " ran";
  }

  Queue("late", 3, Step::COMPLETE, false);
  EXPECT_TRUE(Logged(log, "FC[T]: Won't process entry jobs anymore, I'm about to shutdown"));
  QueueJobParams stopped;
  stopped.runWhenStopped = true;
  stopped.runNow = true;
  Queue("accepted", 3, Step::COMPLETE, false, stopped);
  EXPECT_EQ(recorder_.Events().back(), "accepted");

  holder_.ReleaseAll();  // the running jobs finish
  ASSERT_TRUE(pools_.WaitIdle());
  ScopedCoreLock lock;
  EXPECT_EQ(Controller().GetJobsStatusText(), "jobs_count: 0/0, strategy_idle: 1, refs: 1");
}

// Removals that keep marked jobs keep them in their order, in the lists and
// among the deferred requests; GetQueueRoom follows the list's length.
TEST_F(SyncFilesControllerQueueTest, RemovalKeepsMarkedJobsAndRoomFollowsTheList) {
  Queue("", 3, Step::PERFORM, true);
  ASSERT_TRUE(holder_.WaitCount(1));
  {
    ScopedCoreLock lock;
    for (int i = 0; i < 4; ++i) {
      auto job = std::make_unique<TestEntryJob>(Controller(), "k" + std::to_string(i), 2,
                                                Step::COMPLETE, &recorder_);
      job->SetKept(i % 2 == 1);
      Controller().QueueJob(15, std::move(job), {});
    }
    Controller().RemoveQueuedJobs(true);
    EXPECT_EQ(Controller().GetCounter(2), 2u);
    EXPECT_EQ(Controller().GetLiveJobs(2), 2);

    QueueJobParams quiet;
    quiet.dispatchMode = 1;
    for (int i = 0; i < 9995; ++i) {
      Controller().QueueJob(15, std::make_unique<BaseEntryJob>(Controller()), quiet);
    }
    EXPECT_EQ(Controller().GetCounter(3), 9995u);
    EXPECT_EQ(Controller().GetQueueRoom(3), 10u);
    EXPECT_EQ(Controller().GetQueueRoom(4), 10000u);
    EXPECT_EQ(Controller().GetQueueRoom(2), 9998u);
    Controller().RemoveQueuedJobs(false);
    EXPECT_EQ(Controller().GetCounter(3), 0u);
    EXPECT_EQ(Controller().GetLiveHighPriorityWork(), 1) << "the held root alone";
  }
  EXPECT_EQ(recorder_.Events(), (std::vector<std::string>{"root", "perform root", "unrun k0",
                                                          "unrun k2", "unrun k1", "unrun k3"}));
}

// The three removals of queued work, on a controller whose root stays
// locked (the jobs wait): what each does to the running scans, the deferred
// folder scans and their entries' marks, the waiting jobs, the remote
// pipeline, the archive folder and the controller's stop.
TEST(SyncFilesControllerRemovalTest, RemovalsTreatScansJobsAndTheRemotePipeline) {
  struct Case {
    const char* what;
    std::function<void(SyncFilesController&)> remove;
    // Empty: the running scan goes on.
    std::string abortReason;
    bool deferredScanKept;
    bool pendingMarkKept;
    bool markedJobKept;
    bool stops;
  };
  const Case cases[] = {
      {"RemoveQueuedJobs keeping marked jobs",
       [](SyncFilesController& controller) { controller.RemoveQueuedJobs(true); }, "", true, true,
       true, false},
      {"AbortForPermissionsChange",
       [](SyncFilesController& controller) { controller.AbortForPermissionsChange(); },
       "Aborted by Job permissions change", false, false, true, false},
      {"Shutdown", [](SyncFilesController& controller) { controller.Shutdown(); },
       "Aborted by Agent shutdown", false, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFilesController fake;
    fake.Install();
    SyncFilesController& controller = fake.Controller();
    ScopedCoreLock lock;
    fake.Strategy().RecreateTrashFolder();
    ASSERT_NE(controller.trashFolder, nullptr);

    // A running scan whose folders wait behind a full list 1.
    for (int i = 0; i < 10000; ++i) controller.QueueJob([] {}, [] {}, 1, QueueJobParams());
    controller.QueueMessage([] {}, 5, true);
    auto scan = std::make_shared<SharedScanState>();
    scan->record.SetStatus(ScanHistoryRecord::kRunning);
    controller.liveScans.push_back(scan);
    SyncFileEntry* folder = fake.AddFolder("a");
    ScanContext context;
    context.scanState = scan;
    controller.QueueFolderScan(folder, fake.Folder() / "a", context);
    ASSERT_EQ(controller.CountDeferredFolderScans(), 1u);

    // Remote entries on their way: a batch, a merge under way, an entry
    // parked in the merge tree.
    controller.remoteFilesQueue.push_back(
        std::make_shared<SyncFilesController::RemoteFilesBatch>());
    controller.mergeInProgress = true;
    const SyncFileEntry parked(controller.GetShare(), PathVector::FromString("m", '/'),
                               SyncFileEntry::kTypeFolder);
    ASSERT_NE(controller.GetMergeTree()->InsertEntryCopy(parked), nullptr);

    c.remove(controller);

    EXPECT_EQ(scan->record.IsAborted(), !c.abortReason.empty());
    EXPECT_EQ(scan->record.abortReason, c.abortReason);
    EXPECT_EQ(controller.CountDeferredFolderScans(), c.deferredScanKept ? 1u : 0u);
    EXPECT_EQ(folder->HasFlag(3, SyncFileEntry::kPendingFolderScan), c.pendingMarkKept);
    EXPECT_EQ(controller.GetCounter(1), 0u);
    EXPECT_EQ(controller.GetCounter(5), c.markedJobKept ? 1u : 0u);

    EXPECT_TRUE(controller.remoteFilesQueue.empty());
    EXPECT_FALSE(controller.mergeInProgress);
    EXPECT_EQ(controller.GetMergeTree()->GetEntryCount(), 1u);
    EXPECT_EQ(controller.GetMergeTree()->GetRoot().GetName(), controller.GetTreeRootPath());

    EXPECT_EQ(controller.IsStopped(), c.stops);
    EXPECT_EQ(controller.trashFolder->IsStopping(), c.stops);
    EXPECT_EQ(&controller.GetListener() == &FilesControllerListenerStub::Get(), c.stops);
  }
}

}  // namespace
