#include "util/LoadMeter.h"

#include <gtest/gtest.h>

namespace {

uint64_t fakeNow = 0;
uint64_t FakeClock() {
  return fakeNow;
}

class LoadMeterTest : public testing::Test {
 protected:
  LoadMeterTest() { fakeNow = 1000000000; }
  static void Advance(uint64_t microseconds) { fakeNow += microseconds; }
  // A busy stretch, then a wait, of the given lengths.
  void Busy(uint64_t microseconds) {
    Advance(microseconds);
    meter_.BeginIdle();
    EXPECT_EQ(meter_.GetBusyStart(), 0u);
  }
  void Idle(uint64_t microseconds) {
    Advance(microseconds);
    meter_.EndIdle();
  }
  LoadMeter meter_{FakeClock};
};

TEST_F(LoadMeterTest, TheBusyFractionIsRecomputedOnceASecond) {
  meter_.EndIdle();  // the first wake-up opens the window
  EXPECT_EQ(meter_.GetLoad(), 0);
  Busy(250000);
  Idle(750000);
  EXPECT_DOUBLE_EQ(meter_.GetLoad(), 0.25);
  Busy(300000);
  Idle(200000);  // half a second into the window: no new figure
  EXPECT_DOUBLE_EQ(meter_.GetLoad(), 0.25);
  EXPECT_EQ(meter_.GetBusyStart(), fakeNow);
  Busy(200000);
  Idle(300000);
  EXPECT_DOUBLE_EQ(meter_.GetLoad(), 0.5);
}

TEST_F(LoadMeterTest, AStretchBusyForMoreThanASecondReadsFull) {
  meter_.EndIdle();
  Advance(1000000);
  EXPECT_EQ(meter_.GetLoad(), 0);
  Advance(1);
  EXPECT_EQ(meter_.GetLoad(), 1);
}

TEST_F(LoadMeterTest, AWaitOfMoreThanASecondReadsIdle) {
  EXPECT_EQ(meter_.GetLoad(), 0);  // never used
  meter_.EndIdle();
  Busy(800000);
  Idle(200000);
  EXPECT_DOUBLE_EQ(meter_.GetLoad(), 0.8);
  Busy(100000);
  Advance(1000000);
  EXPECT_DOUBLE_EQ(meter_.GetLoad(), 0.8);
  Advance(1);
  EXPECT_EQ(meter_.GetLoad(), 0);
}

TEST_F(LoadMeterTest, ALongSleepClosesItsWindowAtZero) {
  meter_.EndIdle();
  Busy(100000);
  Idle(3000000);  // one wait of three seconds
  EXPECT_EQ(meter_.GetLoad(), 0);
  // A wait of exactly a second in a short window still counts its work.
  Busy(500000);
  Idle(999999);
  EXPECT_NEAR(meter_.GetLoad(), 500000.0 / 1499999.0, 1e-9);
}

TEST_F(LoadMeterTest, ALoopWaiting300msASecondReadsAboutSevenTenths) {
  meter_.EndIdle();
  for (int second = 0; second < 3; ++second) {
    Busy(700000);
    Idle(300000);
    EXPECT_NEAR(meter_.GetLoad(), 0.7, 1e-9) << second;
  }
}

}  // namespace
