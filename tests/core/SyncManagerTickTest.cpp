/*
 * Checks what one second of the manager does: it ticks the transfers unless they are stopped,
 * counts the stop and pause sources down, passes the time to the listeners and releases finished
 * tree walks. The order within a tick matters, because a stop that ends in it came too late for
 * the transfers of the same tick. The tests call the tick themselves and set the core clock by
 * hand, so the results do not depend on real time.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <vector>

#include "api/ListenerList.h"
#include "core/CoreClock.h"
#include "core/SyncMessageThread.h"
#include "core/TransferRegistryFixture.h"
#include "fs/jobs/TreeScanTask.h"

namespace {

// Notes the time every OnSecondsTick carries.
class TickRecorder final : public SyncCoreListener {
 public:
  void OnSecondsTick(time_t now) override { seen.push_back(now); }
  std::vector<time_t> seen;
};

using SyncManagerTickTest = TransferRegistryFixture;

TEST_F(SyncManagerTickTest, AStopSourceHoldsTheTransfersButNotTheCountdowns) {
  TestTransfer* folder = AddFolder(1, 0);
  TestTransfer* job = AddJob(2, 0);
  manager_->SecondsTick();
  EXPECT_EQ(folder->secondsTicks, 1);
  EXPECT_EQ(job->secondsTicks, 1);

  manager_->Stop(SuspendState::kRestApi, 2);
  manager_->Pause(SuspendState::kUser, 5);
  // Both countdowns move although the transfers stand still: the stop goes from 2 to 1 and the
  // pause from 5 to 4. If the stop held its own countdown as well, it would never end.
  manager_->SecondsTick();
  EXPECT_EQ(folder->secondsTicks, 1) << "stopped transfers do not tick";
  EXPECT_EQ(manager_->GetStopState().GetSecondsLeft(SuspendState::kRestApi), 1);
  EXPECT_EQ(manager_->GetPauseState().GetSecondsLeft(SuspendState::kUser), 4);

  // The stop ends within this tick, after the transfers' turn: they tick
  // again from the next one.
  manager_->SecondsTick();
  EXPECT_TRUE(manager_->GetStopState().IsEmpty());
  EXPECT_EQ(folder->secondsTicks, 1);
  manager_->SecondsTick();
  EXPECT_EQ(folder->secondsTicks, 2);
  EXPECT_EQ(job->secondsTicks, 2);
}

TEST_F(SyncManagerTickTest, AThreeSecondPauseEndsOnTheThirdTick) {
  manager_->Pause(SuspendState::kUser, 3);
  // The pause has to hold before each of the three ticks and be over after the last, which rules
  // out an end one second early or late.
  for (int tick = 1; tick <= 3; ++tick) {
    EXPECT_TRUE(manager_->IsPaused()) << "before tick " << tick;
    manager_->SecondsTick();
  }
  EXPECT_FALSE(manager_->IsPaused());
}

TEST_F(SyncManagerTickTest, EveryListenerHearsTheWallClockOfThisSecond) {
  TickRecorder first;
  TickRecorder second;
  ASSERT_TRUE(ListenerList<SyncCoreListener*>::Entry(&first, "first").Register());
  ASSERT_TRUE(ListenerList<SyncCoreListener*>::Entry(&second, "second").Register());
  // A second the core clock took long ago, not the time the listeners run.
  CoreClock::wallTime.store(1000000000);
  manager_->SecondsTick();
  CoreClock::wallTime.store(1000000001);
  manager_->SecondsTick();
  const std::vector<time_t> expected = {1000000000, 1000000001};
  EXPECT_EQ(first.seen, expected);
  EXPECT_EQ(second.seen, expected);
  // The recorders are locals and the manager outlives them, so they leave the list before they go.
  ListenerList<SyncCoreListener*>::Entry::Unregister(&first);
  ListenerList<SyncCoreListener*>::Entry::Unregister(&second);
}

// Ticks the manager from its OnShutdown, when the manager is stopping.
class TickOnShutdown final : public SyncCoreListener {
 public:
  void OnShutdown() override {
    SyncManager* manager = SyncManager::Instance();
    manager->SecondsTick();
    pauseLeft = manager->GetPauseState().GetSecondsLeft(SuspendState::kUser);
  }
  // Stays at -1 if OnShutdown is never called, so the check for 2 also proves that it ran.
  int32_t pauseLeft = -1;
};

// Creates its own manager instead of using the fixture, since destroying it is the point of the
// test.
TEST(SyncManagerStoppingTickTest, AStoppingManagerDoesNothingOnItsTick) {
  FakeMonotonicSeconds clock;
  SyncManager* manager = SyncManager::Create();
  TickRecorder recorder;
  TickOnShutdown ticker;
  {
    // Held only for the registration and released before Destroy is called.
    ScopedCoreLock coreLock;
    ASSERT_TRUE(ListenerList<SyncCoreListener*>::Entry(&recorder, "recorder").Register());
    ASSERT_TRUE(ListenerList<SyncCoreListener*>::Entry(&ticker, "ticker").Register());
  }
  manager->Pause(SuspendState::kUser, 2);
  SyncManager::Destroy();
  // A tick that still worked would have left 1 and given the recorder a time.
  EXPECT_EQ(ticker.pauseLeft, 2);
  EXPECT_TRUE(recorder.seen.empty());
}

}  // namespace

// The tick releases the one-shot tree walks that have ended.
TEST_F(SyncManagerTickTest, AFinishedTreeWalkIsReleasedByTheNextTick) {
  // Without a folder the walk ends on its first pass.
  std::weak_ptr<TreeScanTask> walk =
      TreeScanTask::Register(std::make_unique<TreeScanTask>(nullptr, nullptr, "Walk", false));
  // A walk that has not run yet must survive the tick.
  manager_->SecondsTick();
  ASSERT_FALSE(walk.expired()) << "not run yet";
  SyncMessageThread::Instance().SetStopFlag(false);
  // Runs the waiting walk right here, in the call, so the test need not wait for another thread.
  SyncMessageThread::Instance().PumpMessages();
  ASSERT_TRUE(walk.lock()->IsFinished());
  manager_->SecondsTick();
  EXPECT_TRUE(walk.expired());
}
