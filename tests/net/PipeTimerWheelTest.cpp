/*
 * Steps a pool's timer wheel by hand and checks in which second an idle pipe fails with a
 * time-out. Setting a time-out queues the pipe in a slot of the wheel, or in the far list when it
 * is due too far ahead. AdvanceTo(n) then runs the steps of the seconds before n. New activity
 * leaves the queued place alone; the pipe is queued again when that place comes up. No real time
 * passes, so each expectation is plain arithmetic on seconds.
 */
#include "net/PipeTimerWheel.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "net/ConnectionPool.h"
#include "net/DataPipe.h"

namespace {

// Pipes with activity records of their own on a pool driven by hand, whose
// wheel starts at the pool's start second.
class PipeTimerWheelTest : public ::testing::Test {
 protected:
  explicit PipeTimerWheelTest(int64_t start = 100) : pool_("InProcPool", 0, false, start) {}
  // Pipes still open are closed while the pool exists, and the functions posted by then are run
  // before it is destroyed.
  ~PipeTimerWheelTest() override {
    for (TerminalDataPipe* pipe : pipes_) {
      if (pipe->GetState() < DataPipe::kClosing) pipe->Close();
    }
    pool_.RunPostedFunctions();
  }

  // The order matters: SetTimeoutNT arms the pipe against the activity time it finds, so that time
  // has to be set first.
  TerminalDataPipe* ArmedPipe(int64_t activity, int64_t timeout) {
    auto* pipe = new TerminalDataPipe(&pool_);
    pipe->StartActivityClock();
    pipe->SetActivityTime(activity);
    pipe->SetTimeoutNT(timeout);
    pipes_.push_back(pipe);
    return pipe;
  }
  PipeTimerWheel& Wheel() { return pool_.GetTimerWheel(); }
  static bool TimedOut(const DataPipe* pipe) {
    return pipe->GetState() == DataPipe::kError && pipe->GetError().code == SE_NET_TIMEOUT;
  }
  static bool Holds(const std::vector<DataPipe*>& list, const DataPipe* pipe) {
    return std::find(list.begin(), list.end(), pipe) != list.end();
  }

  ConnectionPool pool_;
  std::vector<TerminalDataPipe*> pipes_;
};

TEST_F(PipeTimerWheelTest, APipeFiresAtTheStepOfItsLastActivityPlusItsTimeOut) {
  TerminalDataPipe* pipe = ArmedPipe(100, 30);
  // SlotAt counts from the next second to be stepped: due at 100 + 30 = 130, seen from 100, is
  // slot 30.
  EXPECT_TRUE(Holds(Wheel().SlotAt(30), pipe));
  Wheel().AdvanceTo(130);  // steps the seconds 100 to 129
  EXPECT_FALSE(TimedOut(pipe));
  Wheel().AdvanceTo(131);  // the step of second 130
  EXPECT_TRUE(TimedOut(pipe));
  EXPECT_FALSE(pipe->IsTimeoutArmed());
}

TEST_F(PipeTimerWheelTest, ActivityMovesTheFiringOnWithoutTouchingTheWheel) {
  TerminalDataPipe* pipe = ArmedPipe(100, 30);
  Wheel().AdvanceTo(120);
  pipe->MarkActivity(120);
  Wheel().AdvanceTo(131);
  EXPECT_FALSE(TimedOut(pipe));
  // Due at 120 + 30 = 150; the wheel now stands at 131, so the slot is 150 - 131 = 19.
  EXPECT_TRUE(Holds(Wheel().SlotAt(19), pipe));  // queued at 130 for 20 more
  Wheel().AdvanceTo(150);
  EXPECT_FALSE(TimedOut(pipe));
  Wheel().AdvanceTo(151);
  EXPECT_TRUE(TimedOut(pipe));
}

TEST_F(PipeTimerWheelTest, APipeIdleForItsTimeOutAlreadyFiresWhenArmed) {
  // 60 + 30 = 90 lies before the wheel's start at 100, so the pipe fails inside SetTimeoutNT
  // without a step.
  TerminalDataPipe* pipe = ArmedPipe(60, 30);
  EXPECT_TRUE(TimedOut(pipe));
  EXPECT_FALSE(pipe->IsTimeoutArmed());
  // A failed pipe takes no time-out.
  pipe->SetTimeoutNT(30);
  EXPECT_FALSE(pipe->IsTimeoutArmed());
}

TEST_F(PipeTimerWheelTest, RemoveTakesAQueuedPipeOutAndAnswersFalseForOthers) {
  TerminalDataPipe* near = ArmedPipe(100, 5);
  TerminalDataPipe* far = ArmedPipe(100, 200);
  EXPECT_TRUE(Holds(Wheel().FarList(), far));
  near->ResetTimeoutNT();
  far->ResetTimeoutNT();
  EXPECT_TRUE(Wheel().SlotAt(5).empty());
  EXPECT_TRUE(Wheel().FarList().empty());
  EXPECT_FALSE(Wheel().Remove(near));
  // Runs past both former deadlines, 105 and 300, to show that neither pipe is still queued
  // somewhere.
  Wheel().AdvanceTo(400);
  EXPECT_FALSE(TimedOut(near));
  EXPECT_FALSE(TimedOut(far));
}

TEST_F(PipeTimerWheelTest, ClosingDisarmsTheTimeOut) {
  TerminalDataPipe* pipe = ArmedPipe(100, 10);
  pipe->Close();
  EXPECT_FALSE(pipe->IsTimeoutArmed());
  EXPECT_TRUE(Wheel().SlotAt(10).empty());
}

TEST_F(PipeTimerWheelTest, AnUpperPipeTimesOutOnTheActivityOfTheEndBelowIt) {
  auto* end = new TerminalDataPipe(&pool_);
  end->StartActivityClock();
  auto* upper = new DataPipe(&pool_);
  upper->BindWithNext(end);
  upper->SetTimeoutNT(30);
  EXPECT_FALSE(upper->HasOwnActivityRecord());
  Wheel().AdvanceTo(125);
  end->SetActivityTime(125);  // the end sees traffic
  // The step of second 130 finds activity at 125, which moves the deadline to 155.
  Wheel().AdvanceTo(131);
  EXPECT_FALSE(TimedOut(upper));
  upper->MarkActivity(140);  // marks the end's record
  EXPECT_EQ(end->GetActivityTime(), 140);
  // 140 + 30 = 170, whose step runs once the wheel is advanced to 171.
  Wheel().AdvanceTo(171);
  EXPECT_TRUE(TimedOut(upper));
  // The end has the activity record but was given no time-out, so it stays up.
  EXPECT_TRUE(TimedOut(end) == false);
  upper->Close();
  pool_.RunPostedFunctions();
}

TEST_F(PipeTimerWheelTest, APipeClosedByAnotherOnesFiringInTheSameStepLeavesTheWheel) {
  // Its time-out closes the other pipe at once, as an owner on the network
  // thread may.
  class ClosingOther : public TerminalDataPipe {
   public:
    using TerminalDataPipe::TerminalDataPipe;
    State DataPipeOnState(DataPipe* reporter, State state, const DataPipeError& error) override {
      if (state == kError && other != nullptr) other->Close();
      return TerminalDataPipe::DataPipeOnState(reporter, state, error);
    }
    DataPipe* other = nullptr;
  };
  auto* first = new ClosingOther(&pool_);
  first->StartActivityClock();
  first->SetTimeoutNT(10);
  pipes_.push_back(first);
  TerminalDataPipe* second = ArmedPipe(100, 10);
  first->other = second;
  // Both pipes are due in the step of second 110. The second ends up closing and not failed, so
  // its own deadline must no longer fire once the first has closed it.
  Wheel().AdvanceTo(111);
  EXPECT_TRUE(TimedOut(first));
  EXPECT_EQ(second->GetState(), DataPipe::kClosing);
  EXPECT_FALSE(second->IsTimeoutArmed());
  first->other = nullptr;
}

class FarPipeTimerWheelTest : public PipeTimerWheelTest {
 protected:
  // Starting at 0 makes slot numbers and seconds agree until the first step.
  FarPipeTimerWheelTest() : PipeTimerWheelTest(0) {}
};

TEST_F(FarPipeTimerWheelTest, APipeDueBeyondTheRingWaitsInTheFarListUntilItIsWithinReach) {
  TerminalDataPipe* pipe = ArmedPipe(0, 100);
  EXPECT_TRUE(Holds(Wheel().FarList(), pipe));
  // Runs the steps up to second 64, one short of the redistribution.
  Wheel().AdvanceTo(65);
  EXPECT_TRUE(Holds(Wheel().FarList(), pipe));
  Wheel().AdvanceTo(66);  // the redistribution at the step of second 65
  EXPECT_TRUE(Wheel().FarList().empty());
  EXPECT_TRUE(Holds(Wheel().SlotAt(34), pipe));  // second 100, seen from 66
  Wheel().AdvanceTo(100);
  EXPECT_FALSE(TimedOut(pipe));
  Wheel().AdvanceTo(101);
  EXPECT_TRUE(TimedOut(pipe));
}

}  // namespace
