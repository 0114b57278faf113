#include "core/SyncMessageThread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/BaseTask.h"
#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/RunContext.h"
#include "core/SyncThreadMessage.h"
#include "fs/DiskIO.h"
#include "fs/WorkerPool.h"
#include "net/util/DnsResolver.h"
#include "support/LogCapture.h"
#include "support/RunningMessageThread.h"
#include "support/WaitFor.h"
#include "util/ThreadTimer.h"

namespace {

// Counts the passes of the loop: every pass gives each task its run-request
// turn.
class PassCounter : public BaseTask {
 public:
  void OnTick() override {}
  void OnRunRequest() override { passes_.fetch_add(1); }
  int64_t Passes() const { return passes_.load(); }

 private:
  std::atomic<int64_t> passes_{0};
};

TEST(SyncMessageThread, OneMoreThanTheRingSpillsAndAllRunInPostingOrderABatchAtATime) {
  RunningMessageThread thread;
  SyncMessageThread& mt = SyncMessageThread::Instance();
  constexpr size_t kPosted = SyncMessageQueue::kRingSize + 1;
  std::vector<size_t> order;
  std::vector<size_t> pendingAtRun;
  std::atomic<bool> lastRan{false};
  {
    // The loop cannot drain while the test holds the core lock.
    ScopedCoreLock coreLock;
    for (size_t i = 0; i < kPosted; ++i) {
      ASSERT_TRUE(PostFunctionToMessageThread([&, i] {
        order.push_back(i);
        pendingAtRun.push_back(mt.GetQueue().PendingCount());
        if (i + 1 == kPosted) lastRan.store(true);
      }));
    }
    EXPECT_EQ(mt.GetQueue().RingCount(), SyncMessageQueue::kRingSize);
    EXPECT_EQ(mt.GetQueue().OverflowCount(), 1u);
  }
  ASSERT_TRUE(WaitFor([&] { return lastRan.load(); }));
  ScopedCoreLock coreLock;
  ASSERT_EQ(order.size(), kPosted);
  for (size_t i = 0; i < kPosted; ++i) {
    EXPECT_EQ(order[i], i);
    const size_t batch = SyncMessageQueue::kBatchSize;
    EXPECT_EQ(pendingAtRun[i], kPosted - std::min((i / batch + 1) * batch, kPosted)) << i;
  }
}

TEST(SyncMessageThread, AFunctionPostedDuringAPassRunsInTheNextPassNeverInsideThePoster) {
  RunningMessageThread thread;
  std::unique_ptr<PassCounter> counter;
  ASSERT_TRUE(thread.RunAndWait([&] { counter = std::make_unique<PassCounter>(); }));
  int64_t posterPass = -1;
  int64_t postedPass = -1;
  bool postedRanInsidePoster = false;
  bool posterRunning = false;
  ASSERT_TRUE(thread.RunAndWait([&] {
    posterRunning = true;
    posterPass = counter->Passes();
    PostFunctionToMessageThread([&] {
      postedRanInsidePoster = posterRunning;
      postedPass = counter->Passes();
    });
    posterRunning = false;
  }));
  ASSERT_TRUE(WaitFor([&] {
    ScopedCoreLock coreLock;
    return postedPass >= 0;
  }));
  ScopedCoreLock coreLock;
  EXPECT_EQ(postedPass, posterPass + 1);
  EXPECT_FALSE(postedRanInsidePoster);
  counter.reset();
}

TEST(SyncMessageThread, PostsFromManyThreadsAreAllRunInEachThreadsOrder) {
  RunningMessageThread thread;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20000;
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> ran{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        PostFunctionToMessageThread([&seen, &ran, t, i] {
          seen[t].push_back(i);
          ran.fetch_add(1);
        });
      }
    });
  }
  for (std::thread& poster : posters) poster.join();
  ASSERT_TRUE(WaitFor([&] { return ran.load() == kThreads * kPerThread; }));
  ScopedCoreLock coreLock;
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kPerThread));
    for (int i = 0; i < kPerThread; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
  }
}

TEST(SyncMessageThread, RunOnMessageThreadRunsAtOnceOnTheCoreThreadAndUnderTheCoreLock) {
  RunningMessageThread thread;
  // On the core thread: before RunOnMessageThread returns.
  bool ranAtOnce = false;
  ASSERT_TRUE(thread.RunAndWait([&] {
    bool ran = false;
    RunOnMessageThread([&ran] { ran = IsOnMessageThread(); });
    ranAtOnce = ran;
  }));
  EXPECT_TRUE(ranAtOnce);

  // On another thread holding the core lock: at once, on that thread.
  std::thread worker([] {
    ScopedCoreLock coreLock;
    const std::thread::id self = std::this_thread::get_id();
    bool ranHere = false;
    RunOnMessageThread([&] { ranHere = std::this_thread::get_id() == self; });
    EXPECT_TRUE(ranHere);
  });
  worker.join();

  // Without the lock: later, on the core thread.
  std::atomic<bool> ranOnCore{false};
  RunOnMessageThread([&] { ranOnCore.store(IsOnMessageThread() && CoreLock::IsHeld()); });
  EXPECT_TRUE(WaitFor([&] { return ranOnCore.load(); }));
  EXPECT_FALSE(IsOnMessageThread());

  RunOnMessageThread(nullptr);
}

// A message deletes itself after running, and is deleted unrun when refused
// or discarded.
class CountedMessage : public SyncThreadMessage {
 public:
  CountedMessage(std::atomic<int>* runs, std::atomic<int>* deletions)
      : runs_(runs), deletions_(deletions) {}
  ~CountedMessage() override { deletions_->fetch_add(1); }
  void Run() override {
    EXPECT_TRUE(IsOnMessageThread());
    EXPECT_TRUE(CoreLock::IsHeld());
    runs_->fetch_add(1);
  }

 private:
  std::atomic<int>* runs_;
  std::atomic<int>* deletions_;
};

TEST(SyncMessageThread, StopRunsThePassUnderWayThenDiscardsWhatIsQueuedAndRefusesPosts) {
  RunningMessageThread thread;
  SyncMessageThread& mt = SyncMessageThread::Instance();
  std::atomic<int> runs{0};
  std::atomic<int> deletions{0};
  std::atomic<bool> stopRequested{false};
  bool runningWhileStopping = false;
  ASSERT_TRUE(thread.RunAndWait([] {}));
  // The last pass: it queues a message for a pass that never comes, then
  // lets the stop proceed and waits until the stop flag is set.
  PostFunctionToMessageThread([&] {
    PostToMessageThread(std::make_unique<CountedMessage>(&runs, &deletions));
    stopRequested.store(true);
    WaitFor([&] { return mt.IsStopping(); });
    runningWhileStopping = IsMessageThreadRunning();
  });
  ASSERT_TRUE(WaitFor([&] { return stopRequested.load(); }));
  thread.Stop();
  EXPECT_TRUE(runningWhileStopping);
  EXPECT_FALSE(IsMessageThreadRunning());
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(deletions.load(), 1);

  EXPECT_FALSE(PostFunctionToMessageThread([] {}));
  EXPECT_FALSE(PostToMessageThread(std::make_unique<CountedMessage>(&runs, &deletions)));
  EXPECT_EQ(deletions.load(), 2);
  EXPECT_EQ(runs.load(), 0);
}

// Posts from other threads racing the stop and the shutdown's final clear:
// each function is run, discarded by a clear or refused and freed by its
// poster. None is left in the queue, holding what it captured, to run after
// a later start.
TEST(SyncMessageThread, APostRacingTheFinalClearIsFreedAndNeverRunsAfterALaterStart) {
  SyncMessageThread& mt = SyncMessageThread::Instance();
  constexpr int kRounds = 40;
  constexpr int kPosters = 4;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    auto token = std::make_shared<int>(round);
    std::atomic<bool> cleared{false};
    std::atomic<int> runsAfterClear{0};
    std::vector<std::thread> posters;
    {
      RunningMessageThread thread;
      std::atomic<int> started{0};
      for (int i = 0; i < kPosters; ++i) {
        posters.emplace_back([&, token] {
          started.fetch_add(1);
          // Until a post is refused: the stop flag is set.
          while (PostFunctionToMessageThread([token, &cleared, &runsAfterClear] {
            if (cleared.load()) runsAfterClear.fetch_add(1);
          })) {
          }
        });
      }
      ASSERT_TRUE(WaitFor([&] { return started.load() == kPosters; }));
      thread.Stop();
      // The shutdown's final clear, while posters may still be posting.
      mt.ClearMessageQueue();
      cleared.store(true);
    }
    for (std::thread& poster : posters) poster.join();
    EXPECT_EQ(mt.GetQueue().PendingCount(), 0u);
    EXPECT_EQ(token.use_count(), 1) << "a function was kept in the queue";

    RunningMessageThread later;
    ASSERT_TRUE(later.RunAndWait([] {}));
    EXPECT_EQ(runsAfterClear.load(), 0);
  }
}

TEST(SyncMessageThread, AMessageRunsOnceOnTheCoreThreadAndIsDeleted) {
  RunningMessageThread thread;
  std::atomic<int> runs{0};
  std::atomic<int> deletions{0};
  ASSERT_TRUE(PostToMessageThread(std::make_unique<CountedMessage>(&runs, &deletions)));
  EXPECT_TRUE(WaitFor([&] { return deletions.load() == 1; }));
  EXPECT_EQ(runs.load(), 1);
}

TEST(SyncMessageThread, CompletesFinishedJobsOfItsQueuesAndClosesThemWhenItStops) {
  auto context = std::make_shared<RunContext>();
  auto diskIO = std::make_shared<DiskIO>();
  auto workers = std::make_shared<WorkerPool>();
  context->diskIO = diskIO;
  context->workers = workers;
  context->dnsResolver = std::make_shared<DnsResolver>();
  // An earlier registration, so that the thread's ids are not all 0.
  diskIO->RegisterQueue(nullptr);

  LogCapture capture(0xFFFFFFFF);
  RunningMessageThread thread(context);
  SyncMessageThread& mt = SyncMessageThread::Instance();
  EXPECT_EQ(mt.GetDiskIOQueueId(), 1);
  EXPECT_EQ(workers->GetDefaultCompletionQueue(), 0);
  EXPECT_EQ(context->dnsResolver->GetDefaultCompletionQueue(), 0);
  EXPECT_TRUE(capture.Contains("diskioQueueId=1 _workerQueueID=0 _dnsQueueID=0"));

  // One finished job into each queue: the disk one finished on a thread of
  // its own, the others on the pool's and the resolver's threads.
  std::atomic<int> completed{0};
  std::atomic<int> destroyed{0};
  class CountedJob : public Worker::Job {
   public:
    CountedJob(std::atomic<int>* completed, std::atomic<int>* destroyed)
        : completed_(completed), destroyed_(destroyed) {}
    ~CountedJob() override { destroyed_->fetch_add(1); }
    bool Execute() override { return true; }
    bool Complete() override {
      if (IsOnMessageThread() && CoreLock::IsHeld()) completed_->fetch_add(1);
      return true;
    }

   private:
    std::atomic<int>* completed_;
    std::atomic<int>* destroyed_;
  };
  const auto newJob = [&] { return std::make_unique<CountedJob>(&completed, &destroyed); };
  // A look-up counted the same way: its job drops the last reference.
  class CountedRequest : public BaseDnsRequest {
   public:
    CountedRequest(std::atomic<int>* completed, std::atomic<int>* destroyed)
        : completed_(completed), destroyed_(destroyed) {}
    ~CountedRequest() override { destroyed_->fetch_add(1); }
    void Run() override {}
    void Complete() override {
      if (IsOnMessageThread() && CoreLock::IsHeld()) completed_->fetch_add(1);
    }

   private:
    std::atomic<int>* completed_;
    std::atomic<int>* destroyed_;
  };
  const auto newRequest = [&] { return std::make_shared<CountedRequest>(&completed, &destroyed); };
  std::thread disk([&] {
    std::unique_ptr<Worker::Job> job = newJob();
    job->SetCompletionQueueId(mt.GetDiskIOQueueId());
    diskIO->Complete(job);
    EXPECT_EQ(job, nullptr);
  });
  disk.join();
  workers->AddJob(newJob());
  context->dnsResolver->Resolve(newRequest());
  EXPECT_TRUE(WaitFor([&] { return completed.load() == 3; }));

  thread.Stop();
  std::unique_ptr<Worker::Job> late = newJob();
  late->SetCompletionQueueId(mt.GetDiskIOQueueId());
  diskIO->Complete(late);
  EXPECT_NE(late, nullptr) << "a closed queue refuses jobs";
  late.reset();
  workers->AddJob(newJob());
  context->dnsResolver->Resolve(newRequest());
  EXPECT_TRUE(WaitFor([&] { return destroyed.load() == 6; }));
  EXPECT_EQ(completed.load(), 3);
}

TEST(SyncMessageThread, ThePerSecondBlockSetsTheCoreClockAndFiresCoarseTimersBeforeTasks) {
  RunningMessageThread thread;
  // Each event with the core second of the block it ran in.
  using Events = std::vector<std::pair<std::string, int64_t>>;
  class TickRecorder : public BaseTask {
   public:
    explicit TickRecorder(Events* events) : events_(events) {}
    void OnTick() override { events_->emplace_back("task", CoreClock::seconds.load()); }
    void OnRunRequest() override {}

   private:
    Events* events_;
  };
  Events events;
  std::unique_ptr<TickRecorder> task;
  std::shared_ptr<CoarseThreadTimer> timer;
  ASSERT_TRUE(thread.RunAndWait([&] {
    task = std::make_unique<TickRecorder>(&events);
    timer = SyncMessageThread::Instance().GetCoarseTimers().Add(std::make_shared<CoarseThreadTimer>(
        [&] { events.emplace_back("timer", CoreClock::seconds.load()); }, 1, 1));
  }));
  // The timer is armed from the second read when it is made, which may be
  // one the core thread's block has not reached yet; the block it fires in
  // runs it before that block's turn of the task.
  const auto timerAt = [&] {
    return std::find_if(events.begin(), events.end(),
                        [](const auto& event) { return event.first == "timer"; });
  };
  ASSERT_TRUE(WaitFor([&] {
    ScopedCoreLock coreLock;
    const auto fired = timerAt();
    return fired != events.end() && std::any_of(fired, events.end(), [&](const auto& event) {
             return event.first == "task" && event.second == fired->second;
           });
  }));
  ScopedCoreLock coreLock;
  const auto fired = timerAt();
  EXPECT_TRUE(std::none_of(events.begin(), fired, [&](const auto& event) {
    return event.first == "task" && event.second == fired->second;
  })) << "a task's turn came before the timer of its block";
  EXPECT_GT(CoreClock::seconds.load(), 1);
  EXPECT_NE(CoreClock::wallTime.load(), 0);
  task.reset();
  timer.reset();
}

// Millisecond timers fire on the core thread under the core lock, again
// every period; a released one leaves the queue, so the loop goes back to its
// idle wait.
TEST(SyncMessageThread, FineTimersFireOnTheCoreThreadUntilReleased) {
  RunningMessageThread thread;
  std::atomic<int> firings{0};
  std::atomic<bool> offThread{false};
  std::shared_ptr<FineThreadTimer> timer;
  ASSERT_TRUE(thread.RunAndWait([&] {
    timer = SyncMessageThread::Instance().GetFineTimers().Add(std::make_shared<FineThreadTimer>(
        [&] {
          if (!CoreLock::IsHeld()) offThread = true;
          firings.fetch_add(1);
        },
        20, 20));
  }));
  ASSERT_TRUE(WaitFor([&] { return firings.load() >= 3; }));
  EXPECT_FALSE(offThread.load());
  ASSERT_TRUE(thread.RunAndWait([&] { timer.reset(); }));
  ASSERT_TRUE(WaitFor([&] {
    ScopedCoreLock coreLock;
    return SyncMessageThread::Instance().GetFineTimers().Count() == 0;
  }));
}

TEST(SyncMessageThread, BlockingCallFlagReportsChanges) {
  SyncMessageThread& mt = SyncMessageThread::Instance();
  mt.SetInBlockingCall(false);
  EXPECT_TRUE(mt.SetInBlockingCall(true));
  EXPECT_FALSE(mt.SetInBlockingCall(true));
  EXPECT_TRUE(mt.IsInBlockingCall());
  EXPECT_TRUE(mt.SetInBlockingCall(false));
}

}  // namespace
