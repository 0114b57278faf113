#include "util/ThreadTimer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/FakeTimerClock.h"

namespace {

TEST(ThreadTimer, FiresWhenDueAndRearmsFromTheTimeOfTheFiring) {
  FakeTimerClock clock;
  const int64_t start = clock.MonotonicMs();
  int fired = 0;
  FineThreadTimer periodic([&] { ++fired; }, 50, 100, clock);
  EXPECT_EQ(periodic.Due(), start + 50);
  EXPECT_EQ(periodic.FirstDelay(), 50);
  EXPECT_EQ(periodic.Period(), 100);

  periodic.FireIfDue(start + 49);
  EXPECT_EQ(fired, 0);
  periodic.FireIfDue(start + 50);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(periodic.Due(), start + 150);
  periodic.FireIfDue(start + 470);  // late: fires once, missed periods are not made up
  EXPECT_EQ(fired, 2);
  EXPECT_EQ(periodic.Due(), start + 570);

  FineThreadTimer oneShot([&] { ++fired; }, 0, 0, clock);
  oneShot.FireIfDue(start);
  oneShot.FireIfDue(start + 1000);
  EXPECT_EQ(fired, 3);
  EXPECT_EQ(oneShot.Due(), 0);  // idle until armed again
  oneShot.SetDue(10, start + 1000);
  oneShot.FireIfDue(start + 1010);
  EXPECT_EQ(fired, 4);
}

TEST(ThreadTimer, ScheduleCountsFromTheClockOfItsKind) {
  FakeTimerClock clock;
  FineThreadTimer fine([] {}, 0, 0, clock);
  clock.AdvanceMs(777);
  fine.ScheduleInMs(30);
  EXPECT_EQ(fine.Due(), clock.MonotonicMs() + 30);

  CoarseThreadTimer coarse([] {}, 10, 60, clock);
  EXPECT_EQ(coarse.Due(), (clock.MonotonicSecond() + 10) * 1000);
  EXPECT_EQ(coarse.Period(), 60000);
  EXPECT_EQ(coarse.FirstDelay(), 10000);
  clock.AdvanceSeconds(3);
  coarse.ScheduleInSeconds(5);
  EXPECT_EQ(coarse.Due(), (clock.MonotonicSecond() + 5) * 1000);
}

TEST(ThreadTimer, ACallbackMayReplaceItselfWhileItRuns) {
  FakeTimerClock clock;
  std::vector<std::string> calls;
  FineThreadTimer timer(10, 10, clock);
  // Captures that the replacement destroys: ASan sees any use after that.
  auto marker = std::make_shared<std::string>("first");
  timer.SetCallback([&, marker] {
    timer.SetCallback([&] { calls.push_back("second"); });
    calls.push_back(*marker);
  });
  const int64_t start = clock.MonotonicMs();
  timer.FireIfDue(start + 10);
  EXPECT_EQ(marker.use_count(), 1);  // the first callback is gone once it returned
  timer.FireIfDue(start + 20);
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));
}

using ThreadTimerDeathTest = ::testing::Test;

TEST_F(ThreadTimerDeathTest, ScheduleOnTheWrongKindStopsTheProcess) {
  FakeTimerClock clock;
  FineThreadTimer fine([] {}, 0, 0, clock);
  CoarseThreadTimer coarse([] {}, 0, 0, clock);
  EXPECT_DEATH(fine.ScheduleInSeconds(1), "");
  EXPECT_DEATH(coarse.ScheduleInMs(1), "");
}

TEST_F(ThreadTimerDeathTest, FiringWithoutACallbackStopsTheProcess) {
  FakeTimerClock clock;
  FineThreadTimer timer(0, 0, clock);
  EXPECT_DEATH(timer.FireIfDue(clock.MonotonicMs()), "");
}

}  // namespace
