// The quota thread's passes, driven by hand on a clock of the test's: the
// limits it applies, and the warning that the upload limit leaves a
// reliable-UDP connection too little, posted and taken back.
#include "net/NetQuota.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/WaitFor.h"
#include "util/QuotaConnection.h"

namespace {

class NetQuotaTest : public testing::Test {
 protected:
  NetQuotaTest()
      : quota_([this] { return now_; },
               [this](const std::string& text) { posted_.push_back(text); }) {}

  // One pass and the 50 ms that the thread sleeps after it.
  void Pass() {
    quota_.RunPass();
    now_ += NetQuota::kPassNanoseconds;
  }

  int64_t now_ = 1000LL * 1000 * 1000 * 1000;
  std::vector<std::string> posted_;
  NetQuota quota_;
};

TEST_F(NetQuotaTest, TheAppliedLimitsAreReadInKilobytesAndMinusOneWithoutALimit) {
  EXPECT_EQ(quota_.GetUploadLimitKB(), -1);
  quota_.SetLimits(10240, true, 0, false, false);
  EXPECT_EQ(quota_.GetUploadLimitKB(), -1) << "applied by the next pass only";
  Pass();
  EXPECT_EQ(quota_.GetUploadLimitKB(), 10);
  EXPECT_EQ(quota_.GetDownloadLimitKB(), -1);
  EXPECT_EQ(quota_.SetHardLimit(65536), NetQuota::kNoHardLimit);
  EXPECT_EQ(quota_.SetHardLimit(NetQuota::kNoHardLimit), 65536u);
}

TEST_F(NetQuotaTest, WithoutLimitsAConnectionIsGrantedMoreThanTwoGibibytesPerSecond) {
  Quota::Connection connection(quota_.GetLinks(), Quota::ConnectionClass::kRemote,
                               Quota::TransportKind::kTcp);
  Pass();
  Pass();
  // Shares of 2^31 bytes per second, the word for no limit, with the
  // leftovers of earlier periods stay below 2^31 bytes.
  for (Quota::Direction direction : {Quota::Direction::kUpload, Quota::Direction::kDownload}) {
    EXPECT_GT(connection.Available(direction), uint64_t{1} << 31);
  }
  quota_.SetLimits(1 << 20, true, 0, false, false);
  Pass();
  Pass();
  EXPECT_LT(connection.Available(Quota::Direction::kUpload), uint64_t{4} << 20);
}

TEST_F(NetQuotaTest, ATooLowUploadLimitWarnsAfterSixtyOnePassesAndClearsOnly330SecondsLater) {
  quota_.SetPreciseMode(true);
  quota_.SetLimits(10 * 1024, true, 0, false, true);
  Quota::Connection connection(quota_.GetLinks(), Quota::ConnectionClass::kRemote,
                               Quota::TransportKind::kUtp3);
  for (int pass = 1; pass < 61; ++pass) Pass();
  EXPECT_TRUE(posted_.empty());
  Pass();
  ASSERT_EQ(posted_.size(), 1u);
  EXPECT_EQ(posted_[0].rfind("Your speed limit is too low for the HVT or other uTP protocols to "
                             "work correctly and could cause slow and stalled Jobs.",
                             0),
            0u);
  EXPECT_EQ(quota_.GetPacketSize(), 256u) << "10 kB/s makes 122 bytes, raised to the least";

  // A check that still finds it too low posts nothing more.
  for (int pass = 0; pass < 61; ++pass) Pass();
  EXPECT_EQ(posted_.size(), 1u);
  const int64_t lastTooLow = now_ - NetQuota::kPassNanoseconds;

  quota_.SetLimits(0, false, 0, false, true);
  while (posted_.size() == 1 && now_ - lastTooLow < 400LL * 1000 * 1000 * 1000) Pass();
  ASSERT_EQ(posted_.size(), 2u);
  EXPECT_EQ(posted_[1], "") << "the removal";
  const int64_t cleared = now_ - NetQuota::kPassNanoseconds;
  EXPECT_GE(cleared - lastTooLow, NetQuota::kWarningHoldNanoseconds);
  // The first check after the deadline removes it: checks are 61 passes apart.
  EXPECT_LT(cleared - lastTooLow,
            NetQuota::kWarningHoldNanoseconds + 61 * NetQuota::kPassNanoseconds);
}

TEST_F(NetQuotaTest, WithoutPreciseModeNothingIsPosted) {
  quota_.SetLimits(10 * 1024, true, 0, false, true);
  Quota::Connection connection(quota_.GetLinks(), Quota::ConnectionClass::kRemote,
                               Quota::TransportKind::kUtp3);
  for (int pass = 0; pass < 200; ++pass) Pass();
  EXPECT_TRUE(posted_.empty());
}

TEST(NetQuotaThreadTest, AStartWhileItRunsJoinsTheRunningThreadFirst) {
  NetQuota quota;
  EXPECT_FALSE(quota.Start());
  quota.SetLimits(4096, true, 0, false, false);
  ASSERT_TRUE(WaitFor([&] { return quota.GetUploadLimitKB() == 4; }));
  EXPECT_TRUE(quota.Start());
  quota.Stop();
  quota.Stop();
}

}  // namespace
