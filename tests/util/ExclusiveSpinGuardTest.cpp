#include "util/ExclusiveSpinGuard.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>

namespace {

// Spins with a processor yield until the condition holds or 30 s passed.
bool WaitUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    sched_yield();
  }
  return true;
}

TEST(ExclusiveSpinGuard, NullHoldsNothing) {
  ExclusiveSpinGuard guard(nullptr);
  EXPECT_FALSE(guard.IsHeld());
  guard.Release();
  EXPECT_FALSE(guard.IsHeld());
}

TEST(ExclusiveSpinGuard, MovingAndAssigningPassTheExclusiveFlagOn) {
  SharedSpinFlags first;
  SharedSpinFlags second;
  first.EnterShared();
  {
    ExclusiveSpinGuard guard(&first);
    EXPECT_TRUE(first.IsExclusive());
    ExclusiveSpinGuard moved(std::move(guard));
    EXPECT_FALSE(guard.IsHeld());
    EXPECT_TRUE(moved.IsHeld());
    EXPECT_TRUE(first.IsExclusive());

    second.EnterShared();
    moved = ExclusiveSpinGuard(&second);
    EXPECT_FALSE(first.IsExclusive()) << "assignment must release the pair held before";
    EXPECT_TRUE(second.IsExclusive());
    moved.Release();
    EXPECT_FALSE(second.IsExclusive());
    EXPECT_FALSE(moved.IsHeld());

    ExclusiveSpinGuard again(&first);
    EXPECT_TRUE(first.IsExclusive());
  }
  EXPECT_FALSE(first.IsExclusive());
  first.LeaveShared();
  second.LeaveShared();
  EXPECT_EQ(first.GetUsers(), 0);
  EXPECT_EQ(second.GetUsers(), 0);
}

TEST(ExclusiveSpinGuard, WriterWaitsUntilTheOtherReaderLeaves) {
  SharedSpinFlags counters;
  counters.EnterShared();  // the other reader
  std::atomic<bool> acquired{false};
  std::thread writer([&] {
    counters.EnterShared();
    {
      ExclusiveSpinGuard guard(&counters);
      acquired = true;
    }
    counters.LeaveShared();
  });
  ASSERT_TRUE(WaitUntil([&] { return counters.IsExclusive(); }));
  EXPECT_FALSE(acquired.load()) << "the writer went on while another reader was registered";
  counters.LeaveShared();
  writer.join();
  EXPECT_TRUE(acquired.load());
  EXPECT_FALSE(counters.IsExclusive());
  EXPECT_EQ(counters.GetUsers(), 0);
}

TEST(ExclusiveSpinGuard, ReaderWaitsWhileAWriterHoldsThePair) {
  SharedSpinFlags counters;
  counters.EnterShared();
  ExclusiveSpinGuard guard(&counters);
  std::atomic<bool> started{false};
  std::atomic<bool> entered{false};
  std::thread reader([&] {
    started = true;
    counters.EnterShared();
    entered = true;
    counters.LeaveShared();
  });
  ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
  EXPECT_FALSE(entered.load()) << "a reader came in while the writer held the pair";
  guard.Release();
  reader.join();
  EXPECT_TRUE(entered.load());
  counters.LeaveShared();
  EXPECT_EQ(counters.GetUsers(), 0);
}

}  // namespace
