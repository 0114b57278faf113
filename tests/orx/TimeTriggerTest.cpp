#include "orx/TimeTrigger.h"

#include <gtest/gtest.h>

namespace {

TEST(TimeTriggerTest, APeriodOfMinusOneNeverFiresAndAOneShotDisarmsItself) {
  TimeTrigger every(5, 100);
  EXPECT_FALSE(every.IsDue(104));
  EXPECT_TRUE(every.IsDue(105));
  every.Restart(105);
  EXPECT_FALSE(every.IsDue(109));
  // An interval setting of -1: only the other reports go out.
  every.SetPeriod(-1);
  EXPECT_FALSE(every.IsDue(1000000));

  OneShotTimeTrigger once(30, 0);
  EXPECT_TRUE(once.IsDue(30));
  once.Restart(30);
  EXPECT_FALSE(once.IsDue(1000000));
  once.SetPeriod(0);
  EXPECT_TRUE(once.IsDue(30));
}

}  // namespace
