#include "core/SuspendState.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(SuspendState, AddKeepsTheFirstCountdownAndCallbackOfASource) {
  SuspendState state;
  std::vector<SuspendState::Source> expired;
  state.Add(3, 2, [&](SuspendState::Source source) { expired.push_back(source); });
  state.Add(3, 60, [&](SuspendState::Source) { ADD_FAILURE() << "second callback kept"; });
  EXPECT_EQ(state.GetSecondsLeft(3), 2);
  state.SecondsTick();
  state.SecondsTick();
  EXPECT_EQ(expired, std::vector<SuspendState::Source>{3});
  // The entry stays, without callback, until someone removes it.
  EXPECT_TRUE(state.IsSuspended(3));
  EXPECT_EQ(state.GetSecondsLeft(3), 0);
  state.SecondsTick();
  EXPECT_EQ(expired.size(), 1u);
}

TEST(SuspendState, QueriesOfPresentAbsentAndAnySource) {
  SuspendState state;
  EXPECT_FALSE(state.IsSuspended(SuspendState::kAnySource));
  EXPECT_EQ(state.GetSecondsLeft(1), -1);
  state.Add(5, 0, nullptr);
  state.Add(1, 10, nullptr);
  EXPECT_TRUE(state.IsSuspended(SuspendState::kAnySource));
  EXPECT_TRUE(state.IsSuspended(5));
  EXPECT_FALSE(state.IsSuspended(3));
  EXPECT_EQ(state.GetSecondsLeft(5), 0);
  EXPECT_EQ(state.GetSources(), (std::vector<SuspendState::Source>{1, 5}));
  state.Remove(3);
  state.Remove(5);
  EXPECT_EQ(state.GetSources(), std::vector<SuspendState::Source>{1});
}

TEST(SuspendState, ZeroSecondsNeverExpire) {
  SuspendState state;
  bool called = false;
  state.Add(4, 0, [&](SuspendState::Source) { called = true; });
  for (int i = 0; i < 100; ++i) state.SecondsTick();
  EXPECT_FALSE(called);
  EXPECT_EQ(state.GetSecondsLeft(4), 0);
}

// Callbacks run after the walk, so one may remove its own or another entry
// (the core manager's do) without upsetting the walk.
TEST(SuspendState, ExpiryCallbacksRunAfterTheWalkInSourceOrderAndMayChangeTheSet) {
  SuspendState state;
  std::vector<SuspendState::Source> order;
  const auto remove = [&](SuspendState::Source source) {
    order.push_back(source);
    state.Remove(source);
    state.Remove(5);
  };
  state.Add(5, 1, remove);
  state.Add(3, 1, remove);
  state.Add(1, 2, remove);
  state.SecondsTick();
  EXPECT_EQ(order, (std::vector<SuspendState::Source>{3, 5}));
  EXPECT_EQ(state.GetSources(), std::vector<SuspendState::Source>{1});
  EXPECT_EQ(state.GetSecondsLeft(1), 1);
}

}  // namespace
