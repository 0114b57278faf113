#include "core/RemoveNextMtCycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>

#include "core/BaseTask.h"
#include "core/CoreLock.h"
#include "core/SyncMessageThread.h"
#include "support/RunningMessageThread.h"
#include "support/WaitFor.h"

namespace {

// Tells when it is told it will be removed and when it is gone.
class Removable : public RemoveNextMtCycle {
 public:
  Removable(bool* alive, int* beforeRemoveCalls = nullptr)
      : alive_(alive), beforeRemoveCalls_(beforeRemoveCalls) {
    *alive_ = true;
  }
  ~Removable() override { *alive_ = false; }

 protected:
  void BeforeRemove() override {
    if (beforeRemoveCalls_ != nullptr) ++*beforeRemoveCalls_;
  }

 private:
  bool* alive_;
  int* beforeRemoveCalls_;
};

class Hooks : public BaseTask {
 public:
  std::function<void()> onRunRequest;
  std::function<bool()> onPoll;
  void OnTick() override {}
  void OnRunRequest() override {
    if (onRunRequest) onRunRequest();
  }
  bool Poll() override { return onPoll ? onPoll() : false; }
};

TEST(RemoveNextMtCycle, OnTheRunningThreadTheObjectOutlivesTheDrainThatScheduledIt) {
  RunningMessageThread thread;
  bool alive = false;
  bool aliveForLaterFunction = false;
  std::atomic<int> aliveAtNextPass{-1};
  {
    // Both functions run in one drain.
    ScopedCoreLock coreLock;
    PostFunctionToMessageThread([&] { RemoveNextMtCycle::Schedule(new Removable(&alive)); });
    PostFunctionToMessageThread([&] {
      aliveForLaterFunction = alive;
      PostFunctionToMessageThread([&] { aliveAtNextPass.store(alive ? 1 : 0); });
    });
  }
  ASSERT_TRUE(WaitFor([&] { return aliveAtNextPass.load() >= 0; }));
  EXPECT_TRUE(aliveForLaterFunction);
  EXPECT_EQ(aliveAtNextPass.load(), 0);
}

TEST(RemoveNextMtCycle, DeletedAfterTheDrainOfThePassOrOfTheNextWhenScheduledLater) {
  SyncMessageThread& mt = SyncMessageThread::Instance();
  mt.SetStopFlag(false);
  ScopedCoreLock coreLock;
  Hooks hooks;
  mt.AddPollTask(&hooks);

  // Scheduled by posted work: gone before the same pass's run requests.
  bool postedAlive = false;
  bool postedAliveAtRunRequest = true;
  int beforeRemoveCalls = 0;
  PostFunctionToMessageThread(
      [&] { RemoveNextMtCycle::Schedule(new Removable(&postedAlive, &beforeRemoveCalls)); });
  hooks.onRunRequest = [&] { postedAliveAtRunRequest = postedAlive; };
  mt.PumpMessages();
  EXPECT_FALSE(postedAliveAtRunRequest);
  EXPECT_EQ(beforeRemoveCalls, 1);
  hooks.onRunRequest = nullptr;

  // Scheduled by a poll: still there for the next pass's posted work.
  bool polledAlive = false;
  bool scheduledFromPoll = false;
  hooks.onPoll = [&] {
    if (!scheduledFromPoll) RemoveNextMtCycle::Schedule(new Removable(&polledAlive));
    scheduledFromPoll = true;
    return false;
  };
  mt.PumpMessages();
  EXPECT_TRUE(polledAlive);
  bool aliveInNextDrain = false;
  PostFunctionToMessageThread([&] { aliveInNextDrain = polledAlive; });
  mt.PumpMessages();
  EXPECT_TRUE(aliveInNextDrain);
  EXPECT_FALSE(polledAlive);
  mt.RemovePollTask(&hooks);
}

TEST(RemoveNextMtCycle, TheLastHolderSchedulesTheObjectForTheNextPass) {
  ScopedCoreLock coreLock;
  bool alive = false;
  int beforeRemoveCalls = 0;
  auto* object = new Removable(&alive, &beforeRemoveCalls);
  EXPECT_EQ(object->GetHolderCount(), 0u);
  CountedPtr<Removable> first(object);
  {
    CountedPtr<Removable> second = first;
    CountedPtr<Removable> moved = std::move(second);
    EXPECT_EQ(object->GetHolderCount(), 2u);
  }
  EXPECT_EQ(object->GetHolderCount(), 1u);
  EXPECT_EQ(beforeRemoveCalls, 0);
  SyncMessageThread::Instance().ProcessRemovals();
  EXPECT_TRUE(alive);
  first.reset();
  EXPECT_EQ(beforeRemoveCalls, 1);
  EXPECT_TRUE(alive);
  SyncMessageThread::Instance().ProcessRemovals();
  EXPECT_FALSE(alive);
}

TEST(RemoveNextMtCycleDeathTest, MisuseIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  bool alive = false;
  EXPECT_DEATH(
      {
        auto* object = new Removable(&alive);
        RemoveNextMtCycle::Schedule(object);
        RemoveNextMtCycle::Schedule(object);
      },
      "");
  EXPECT_DEATH(delete new Removable(&alive), "");
  // Taken up again after its last holder let go: it is already scheduled.
  EXPECT_DEATH(
      {
        auto* object = new Removable(&alive);
        CountedPtr<Removable>(object).reset();
        CountedPtr<Removable> again(object);
        // Only the taking may end the process.
        std::_Exit(0);
      },
      "");

  // A destructor run by the removals must not defer another deletion.
  class SchedulesAnother : public RemoveNextMtCycle {
   public:
    ~SchedulesAnother() override { RemoveNextMtCycle::Schedule(new SchedulesAnother); }
  };
  EXPECT_DEATH(
      {
        ScopedCoreLock coreLock;
        RemoveNextMtCycle::Schedule(new SchedulesAnother);
        SyncMessageThread::Instance().ProcessRemovals();
      },
      "");
}

}  // namespace
