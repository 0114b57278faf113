#include "util/ThreadTimerQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "support/FakeTimerClock.h"

namespace {

using TimerPtr = std::shared_ptr<ThreadTimer>;

// A queue of fine timers on a clock that the test moves. Every callback made
// by Fine records its timer's number in fired_.
class FineQueueTest : public ::testing::Test {
 protected:
  TimerPtr Fine(int number, int64_t firstDelayMs, int64_t periodMs) {
    return queue_.Add(std::make_shared<FineThreadTimer>(
        [this, number] { fired_.push_back(number); }, firstDelayMs, periodMs, clock_));
  }
  // Moves the clock and runs the queue; the timers fired in that run.
  std::vector<int> RunAfter(int64_t ms) {
    fired_.clear();
    clock_.AdvanceMs(ms);
    EXPECT_TRUE(queue_.RunFine());
    return fired_;
  }

  FakeTimerClock clock_;
  ThreadTimerQueue queue_{clock_};
  std::vector<int> fired_;
};

using Fired = std::vector<int>;

TEST_F(FineQueueTest, TimersFireInTheOrderTheyWereAddedNotByDueTime) {
  const int64_t delays[] = {40, 0, 30, 10, 20, 40, 0};
  std::vector<TimerPtr> timers;
  for (int i = 0; i < 7; ++i) timers.push_back(Fine(i, delays[i], 0));
  EXPECT_EQ(RunAfter(10), (Fired{1, 3, 6}));
  EXPECT_EQ(RunAfter(30), (Fired{0, 2, 4, 5}));
  EXPECT_EQ(RunAfter(100), Fired{});
  EXPECT_EQ(queue_.Count(), 7u);  // idle one-shot timers keep their place
}

TEST_F(FineQueueTest, RunsAtMostEveryTenMilliseconds) {
  TimerPtr timer = Fine(1, 0, 1);
  EXPECT_EQ(RunAfter(10), Fired{1});
  fired_.clear();
  clock_.AdvanceMs(5);
  EXPECT_FALSE(queue_.RunFine());
  EXPECT_EQ(fired_, Fired{});
  clock_.AdvanceMs(4);
  EXPECT_FALSE(queue_.RunFine());
  EXPECT_EQ(RunAfter(1), Fired{1});
}

TEST_F(FineQueueTest, OneShotTimersFireOnceOnTheFirstRunAtOrAfterTheirDueTime) {
  TimerPtr now = Fine(1, 0, 0);
  TimerPtr later = Fine(2, 50, 0);
  EXPECT_EQ(RunAfter(10), Fired{1});
  EXPECT_EQ(RunAfter(30), Fired{});
  EXPECT_EQ(RunAfter(15), Fired{2});  // 55 ms after creation
  EXPECT_EQ(later->Due(), 0);
  EXPECT_EQ(RunAfter(1000), Fired{});
}

TEST_F(FineQueueTest, TheDelayCountsFromCreationNotFromAdd) {
  auto timer = std::make_shared<FineThreadTimer>([this] { fired_.push_back(1); }, 50, 0, clock_);
  clock_.AdvanceMs(40);
  timer = queue_.Add(std::move(timer));
  EXPECT_EQ(RunAfter(10), Fired{1});
}

TEST_F(FineQueueTest, ALatePeriodicTimerFiresOnceAndCountsItsPeriodFromTheLateRun) {
  TimerPtr timer = Fine(1, 100, 100);
  EXPECT_EQ(RunAfter(100), Fired{1});
  EXPECT_EQ(RunAfter(400), Fired{1});  // 300 ms late
  EXPECT_EQ(timer->Due(), clock_.MonotonicMs() + 100);
  EXPECT_EQ(RunAfter(90), Fired{});
  EXPECT_EQ(RunAfter(10), Fired{1});
}

TEST_F(FineQueueTest, ATimerAddedByACallbackWaitsForTheNextRunAndComesLast) {
  std::vector<TimerPtr> added;
  TimerPtr first = Fine(1, 0, 10);
  TimerPtr adder = queue_.Add(std::make_shared<FineThreadTimer>(
      [&] {
        fired_.push_back(2);
        if (added.empty()) added.push_back(Fine(4, 0, 10));
      },
      0, 10, clock_));
  TimerPtr last = Fine(3, 0, 10);
  EXPECT_EQ(RunAfter(10), (Fired{1, 2, 3}));
  EXPECT_EQ(RunAfter(10), (Fired{1, 2, 3, 4}));
}

TEST_F(FineQueueTest, ReleasingATimerCancelsIt) {
  std::vector<TimerPtr> timers;
  for (int i = 0; i < 300; ++i) timers.push_back(Fine(i, i % 7, 10));
  Fired expected;
  for (int i = 0; i < 300; ++i) {
    if (i % 3 == 0) {
      timers[i].reset();
    } else {
      expected.push_back(i);
    }
  }
  EXPECT_EQ(RunAfter(10), expected);
  EXPECT_EQ(queue_.Count(), 200u);  // the released entries are gone
  for (TimerPtr& timer : timers) timer.reset();
  EXPECT_EQ(RunAfter(10), Fired{});
  EXPECT_EQ(queue_.Count(), 0u);
}

TEST_F(FineQueueTest, ACallbackMayReleaseItsOwnTimerOrAnother) {
  TimerPtr earlier;
  TimerPtr self;
  TimerPtr later;
  auto state = std::make_shared<int>(0);
  earlier = Fine(1, 0, 10);
  self = queue_.Add(std::make_shared<FineThreadTimer>(
      [&, state] {
        earlier.reset();  // fired already in this run
        later.reset();    // not visited yet: must not fire
        self.reset();     // the last outside reference to the running timer
        ++*state;         // the callback's own captures are still there
        fired_.push_back(2);
      },
      0, 10, clock_));
  later = Fine(3, 0, 10);
  const std::weak_ptr<ThreadTimer> watch = self;

  EXPECT_EQ(RunAfter(10), (Fired{1, 2}));
  EXPECT_EQ(*state, 1);
  EXPECT_TRUE(watch.expired());     // destroyed once the run let go of it
  EXPECT_EQ(state.use_count(), 1);  // and its callback with it
  EXPECT_EQ(queue_.Count(), 2u);    // live when visited: kept until the next run
  EXPECT_EQ(RunAfter(10), Fired{});
  EXPECT_EQ(queue_.Count(), 0u);
}

TEST_F(FineQueueTest, ACallbackMayRearmItsOwnTimer) {
  int oneShotFirings = 0;
  std::shared_ptr<FineThreadTimer> oneShot;
  oneShot = queue_.Add(std::make_shared<FineThreadTimer>(
      [&] {
        fired_.push_back(1);
        if (++oneShotFirings == 1) oneShot->ScheduleInMs(30);
      },
      0, 0, clock_));
  TimerPtr periodic;
  periodic = queue_.Add(std::make_shared<FineThreadTimer>(
      [&] {
        fired_.push_back(2);
        periodic->SetDue(50, clock_.MonotonicMs());  // in place of the 10 ms period
      },
      0, 10, clock_));
  EXPECT_EQ(RunAfter(10), (Fired{1, 2}));
  EXPECT_EQ(RunAfter(20), Fired{});
  EXPECT_EQ(RunAfter(10), Fired{1});
  EXPECT_EQ(RunAfter(20), Fired{2});
  EXPECT_EQ(RunAfter(100), Fired{2});
  EXPECT_EQ(oneShot->Due(), 0);
}

TEST(CoarseQueue, RunsOncePerCoreSecondAndFiresWhenTheSecondIsReached) {
  FakeTimerClock clock;
  ThreadTimerQueue queue(clock);
  std::vector<int> fired;
  auto oneShot =
      queue.Add(std::make_shared<CoarseThreadTimer>([&] { fired.push_back(1); }, 10, 0, clock));
  auto periodic =
      queue.Add(std::make_shared<CoarseThreadTimer>([&] { fired.push_back(2); }, 1, 3, clock));
  EXPECT_TRUE(queue.RunCoarse());
  EXPECT_FALSE(queue.RunCoarse());  // same second
  for (int second = 1; second <= 11; ++second) {
    clock.AdvanceSeconds(1);
    EXPECT_TRUE(queue.RunCoarse());
    EXPECT_FALSE(queue.RunCoarse());
    fired.push_back(-second);
  }
  EXPECT_EQ(fired, (std::vector<int>{2, -1, -2, -3, 2, -4, -5, -6, 2, -7, -8, -9, 1, 2, -10, -11}));
}

// After a stall the core second lags until the core thread's next change of
// second: a coarse timer made or scheduled then (as messages that waited are
// handled first) counts its delay from the second read at that moment, and
// so is not due at once when the queue runs again.
TEST(CoarseQueue, ATimerArmedWhileTheCoreSecondLagsCountsFromTheSecondNow) {
  FakeTimerClock clock;
  ThreadTimerQueue queue(clock);
  EXPECT_TRUE(queue.RunCoarse());
  clock.AdvanceSecondsHeld(30);
  std::vector<int> fired;
  auto made =
      queue.Add(std::make_shared<CoarseThreadTimer>([&] { fired.push_back(1); }, 5, 0, clock));
  auto scheduled =
      queue.Add(std::make_shared<CoarseThreadTimer>([&] { fired.push_back(2); }, 60, 0, clock));
  scheduled->ScheduleInSeconds(5);
  EXPECT_EQ(made->Due(), (clock.MonotonicSecond() + 5) * 1000);
  EXPECT_EQ(scheduled->Due(), made->Due());
  for (int second = 0; second < 5; ++second) {
    if (second != 0) clock.AdvanceSeconds(1);
    clock.RefreshCoreSecond();
    EXPECT_TRUE(queue.RunCoarse());
    EXPECT_TRUE(fired.empty()) << second << " s after the stall";
  }
  clock.AdvanceSeconds(1);
  EXPECT_TRUE(queue.RunCoarse());
  EXPECT_EQ(fired, (std::vector<int>{1, 2}));
}

// The queue lives on its own thread, which runs it as fast as it can while
// the test's thread releases the timers one after another. A timer released
// before a run began never fires in it, and every callback runs on the
// queue's thread.
TEST(ThreadTimerQueueThreads, TimersReleasedOnAnotherThreadStopFiringOnTheQueuesThread) {
  constexpr int kTimers = 200;
  FakeTimerClock clock;
  std::vector<TimerPtr> timers;
  std::atomic<int> released{0};
  int seenReleased = 0;
  std::thread::id ownerId;
  int wrongThread = 0;
  int firedAfterRelease = 0;
  for (int i = 0; i < kTimers; ++i) {
    timers.push_back(std::make_shared<FineThreadTimer>(
        [&, i] {
          if (std::this_thread::get_id() != ownerId) ++wrongThread;
          if (i < seenReleased) ++firedAfterRelease;
        },
        0, 10, clock));
  }
  std::atomic<bool> added{false};
  std::thread owner([&] {
    ownerId = std::this_thread::get_id();
    ThreadTimerQueue queue(clock);
    for (TimerPtr& timer : timers) timer = queue.Add(std::move(timer));
    added = true;
    do {
      seenReleased = released.load(std::memory_order_acquire);
      clock.AdvanceMs(10);
      EXPECT_TRUE(queue.RunFine());
    } while (seenReleased < kTimers);
    EXPECT_EQ(queue.Count(), 0u);
  });
  while (!added) std::this_thread::yield();
  for (int i = 0; i < kTimers; ++i) {
    timers[i].reset();
    released.store(i + 1, std::memory_order_release);
  }
  owner.join();
  EXPECT_EQ(wrongThread, 0);
  EXPECT_EQ(firedAfterRelease, 0);
}

}  // namespace
