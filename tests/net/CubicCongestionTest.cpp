/*
 * Runs the congestion controllers without a network: the tests set limits, feed samples through
 * OnAck and read back the rate, the curve position x and the loss figures. Limits go in as bytes
 * per second, while GetPacketRate and GetBaseRate give packets of 1500 bytes. The fixture's
 * controller takes its time from now_, so the curve moves only as far as a test advances that
 * clock between samples.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "net/ConstCongestion.h"
#include "net/CubicCongestion.h"

namespace {

// A cubic controller on a clock the test moves, fed samples that keep its
// send rate far above its rate (so it grows) and report no loss.
class CubicCongestionTest : public ::testing::Test {
 protected:
  static constexpr uint64_t kRtt = 100000;
  uint64_t now_ = 1000000;
  // Declared after now_, so the clock it captures already has its starting value when the
  // controller is built.
  CubicCongestion cubic_{[this] { return now_; }};

  void Sample(uint32_t lost = 0, uint32_t acked = 1000000) {
    cubic_.OnAck(1000000, acked, lost, kRtt, 0);
  }
  // n samples one smoothed round trip apart.
  void Grow(int n) {
    for (int i = 0; i < n; ++i) {
      now_ += kRtt;
      Sample();
    }
  }
};

}  // namespace

TEST(CongestionDefaults, ControllersStartAtTheirDocumentedRates) {
  ConstCongestion constant;
  constant.SetMaxRate(125829120);
  // 125829120 / 1500 is 83886.08 packets a second, hence 1000000 / 83886.08 = 11.92 microseconds
  // between sends; a hundredth of the rate, cut to 838, is the window.
  EXPECT_EQ(constant.GetRate(), 83886u);
  EXPECT_NEAR(constant.GetSendInterval(), 11.92, 0.005);
  EXPECT_EQ(constant.GetWindow(), 838u);
  EXPECT_STREQ(constant.Describe(), "const[ rate:83886.078 rtt:0 ]");
  constant.SetTimedOut(true);
  EXPECT_EQ(constant.GetWindow(), 1u);

  CubicCongestion cubic([] { return uint64_t{5}; });
  cubic.SetMaxRate(125829120);
  cubic.SetInitialRate(1048576);
  cubic.SetMinRate(262144);
  cubic.SetMaxLoss(50);
  EXPECT_FLOAT_EQ(cubic.GetSendInterval(), 1000.0f);
  EXPECT_EQ(cubic.GetWindow(), 10u);
  EXPECT_FLOAT_EQ(cubic.GetBaseRate(), 1048576.0f / 1500.0f);
  EXPECT_EQ(cubic.GetRate(), 1500000u);
  EXPECT_STREQ(cubic.Describe(),
               "cub[ x:0.000 rate:1000.000 rtt:0/0 send:0.000 recv:0.000 loss:0.000/0.000]");
  // Before the first sample the flags only store.
  cubic.SetOverflow(true);
  EXPECT_TRUE(cubic.IsGrowing());
  EXPECT_FLOAT_EQ(cubic.GetPacketRate(), 1000.0f);
}

TEST_F(CubicCongestionTest, RateClimbsTheCubicCurveOfRoundTrips) {
  Sample();
  const float base = cubic_.GetBaseRate();
  Grow(10);
  // The growth factor is 1 + (0.058 * x)^3: ten round trips give 0.58 cubed, about 0.195 above the
  // base.
  EXPECT_NEAR(cubic_.GetPacketRate() / base, 1 + std::pow(0.58, 3), 1e-4);
  EXPECT_NEAR(cubic_.GetPacketRate() / base, 1.195, 1e-3);
  // Twice the base at 17.24 round trips.
  now_ += static_cast<uint64_t>(7.24 * kRtt);
  Sample();
  EXPECT_NEAR(cubic_.GetPacketRate() / base, 2.0, 0.002);
}

TEST_F(CubicCongestionTest, ReductionDuringGrowthRestartsTheCurveFromTheRateOfARoundTripEarlier) {
  Sample();
  const float base = cubic_.GetBaseRate();
  Grow(10);
  ASSERT_NEAR(cubic_.GetX(), 10.0f, 1e-4);
  cubic_.SetOverflow(true);
  EXPECT_FALSE(cubic_.IsGrowing());
  EXPECT_FLOAT_EQ(cubic_.GetX(), 0.0f);
  // One round trip back x was 9, and 1 + 0.522^3 = 1.142.
  EXPECT_NEAR(cubic_.GetBaseRate() / base, 1.142, 1e-3);
  // Further reductions walk x down; the rate falls towards the smallest.
  for (int i = 0; i < 40; ++i) {
    now_ += kRtt;
    Sample();
  }
  // Forty reductions do not take x to -40: it stops near -17.24, where 0.058 * x reaches -1 and
  // the curve reaches zero.
  EXPECT_LE(cubic_.GetX(), -17.0f);
  EXPECT_GE(cubic_.GetX(), -17.25f);
  EXPECT_FLOAT_EQ(cubic_.GetPacketRate(), 100.0f);
}

TEST_F(CubicCongestionTest, FirstSampleOnlyRecordsItsTimeAndLowReceiveRateCountsTotalLoss) {
  cubic_.OnAck(1, 0, 1, 1000000, 0);
  EXPECT_EQ(cubic_.GetLastSampleTime(), now_);
  EXPECT_FLOAT_EQ(cubic_.GetLossIntegral(), 0.0f);
  EXPECT_NE(std::string(cubic_.Describe()).find("loss:0.000/1.000]"), std::string::npos)
      << cubic_.Describe();
  now_ += 1000;
  cubic_.OnAck(1, 0, 1, 1000000, 0);
  // A loss share of 1 held for the 1000 microseconds since the first sample.
  EXPECT_FLOAT_EQ(cubic_.GetLossIntegral(), 1000.0f);
}

TEST_F(CubicCongestionTest, CrossedLimitsGiveTheSmallestRate) {
  cubic_.SetMinRate(300000);
  cubic_.SetMaxRate(150000);
  Sample();
  // The minimum wins: 300000 / 1500 = 200, where the maximum would give 100.
  EXPECT_FLOAT_EQ(cubic_.GetPacketRate(), 200.0f);
  Grow(5);
  EXPECT_FLOAT_EQ(cubic_.GetPacketRate(), 200.0f);
}
