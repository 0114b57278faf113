#include "fs/DiskLoadController.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/RunContext.h"
#include "core/TransferSettings.h"
#include "support/LogCapture.h"

namespace {

class DiskLoadControllerTest : public testing::Test {
 protected:
  // Records each grant as (tag, drive).
  DiskLoadController::Callback Grant(int tag) {
    return [this, tag](DiskLoadController::DiskIOQuota quota) {
      EXPECT_TRUE(quota.IsValid());
      granted_.emplace_back(tag, quota.GetDriveId());
    };
  }

  RunContext context_;
  std::vector<std::pair<int, int64_t>> granted_;
};

TEST_F(DiskLoadControllerTest, AFullDriveQueuesRequestsAndHandsEachReleasedQuotaToItsOldestWaiter) {
  DiskLoadController controller(*context_.settings);
  ASSERT_EQ(controller.GetMaxParallel(), 8);
  for (int tag = 0; tag < 10; ++tag) controller.RequestQuota(1, Grant(tag));
  ASSERT_EQ(granted_.size(), 8u) << "eight at once, the rest wait";

  controller.RequestQuota(2, Grant(100));
  ASSERT_EQ(granted_.size(), 9u) << "another drive is not held up";
  EXPECT_EQ(granted_.back(), std::make_pair(100, int64_t{2}));

  controller.ReleaseQuota(1);
  controller.ReleaseQuota(1);
  ASSERT_EQ(granted_.size(), 11u);
  EXPECT_EQ(granted_[9], std::make_pair(8, int64_t{1}));
  EXPECT_EQ(granted_[10], std::make_pair(9, int64_t{1}));

  for (int i = 0; i < 8; ++i) controller.ReleaseQuota(1);
  EXPECT_FALSE(controller.IsIdle()) << "drive 2 still holds one";
  controller.ReleaseQuota(2);
  EXPECT_TRUE(controller.IsIdle());
  EXPECT_EQ(granted_.size(), 11u);
}

TEST_F(DiskLoadControllerTest, TheMaximumIsReadOnceAndZeroCountsAsOne) {
  const std::pair<const char*, int32_t> cases[] = {{"3", 3}, {"0", 1}};
  for (const auto& [setting, maximum] : cases) {
    ASSERT_TRUE(context_.settings->SetValueFromText(TransferSettings::kDiskMaxParallelIo, setting));
    DiskLoadController controller(*context_.settings);
    ASSERT_TRUE(context_.settings->SetValueFromText(TransferSettings::kDiskMaxParallelIo, "50"));
    EXPECT_EQ(controller.GetMaxParallel(), maximum) << setting;
    granted_.clear();
    for (int tag = 0; tag <= maximum; ++tag) controller.RequestQuota(7, Grant(tag));
    EXPECT_EQ(granted_.size(), static_cast<size_t>(maximum)) << setting;
    for (int i = 0; i <= maximum; ++i) controller.ReleaseQuota(7);
    EXPECT_TRUE(controller.IsIdle());
  }
}

TEST_F(DiskLoadControllerTest, AGrantCanRequestAndReleaseAgainFromItsCallback) {
  ASSERT_TRUE(context_.settings->SetValueFromText(TransferSettings::kDiskMaxParallelIo, "1"));
  DiskLoadController controller(*context_.settings);
  controller.RequestQuota(3, [&](DiskLoadController::DiskIOQuota quota) {
    controller.RequestQuota(quota.GetDriveId(), Grant(2));  // waits behind this one
    controller.ReleaseQuota(quota.GetDriveId());            // hands it on at once
  });
  ASSERT_EQ(granted_.size(), 1u);
  controller.ReleaseQuota(3);
  EXPECT_TRUE(controller.IsIdle());
}

TEST_F(DiskLoadControllerTest, AReleaseWithoutAQuotaIsReportedAndChangesNothing) {
  LogCapture capture;
  DiskLoadController controller(*context_.settings);
  controller.ReleaseQuota(4);
  EXPECT_TRUE(capture.Contains("assert failed"));
  EXPECT_TRUE(controller.IsIdle());
}

TEST_F(DiskLoadControllerTest, ReleasingTheControllerWithAQuotaOutIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        DiskLoadController controller(*context_.settings);
        controller.RequestQuota(1, [](DiskLoadController::DiskIOQuota) {});
      },
      "");
}

}  // namespace
