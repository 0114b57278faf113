// The tracker warning: what changes it, its text and its details.
#include "core/TransferWarningTrackerError.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/FakeMonotonicSeconds.h"
#include "support/RunTool.h"
#include "support/TempFolder.h"
#include "util/BencEntity.h"

namespace {

using Tracker = TransferWarningTrackerError;

ErrorInfo Refused(const std::string& text = "Connection refused") {
  ErrorInfo error(SE_NO_TRACKER_CONNECTION, text);
  error.system_error = 111;
  return error;
}

class TransferWarningTrackerErrorTest : public ::testing::Test {
 protected:
  Tracker::TrackerKey Key(uint32_t ipv4, uint16_t port) {
    Tracker::TrackerKey key;
    key.ipv4 = SockAddr(ipv4, port);
    return key;
  }

  FakeMonotonicSeconds clock_;
};

TEST_F(TransferWarningTrackerErrorTest, ShownOnlyThirtySecondsAfterTheFirstReport) {
  auto warning =
      std::make_shared<Tracker>(Key(0x7F000001, 3000), Tracker::ErrorMap{{0, Refused()}});
  EXPECT_FALSE(warning->active);
  EXPECT_FALSE(warning->IsPersistent());
  clock_.Advance(29);
  EXPECT_FALSE(warning->IsReportDue());
  clock_.Advance(1);
  EXPECT_TRUE(warning->IsReportDue());
}

TEST_F(TransferWarningTrackerErrorTest, UpdatesChangeOnlyWhatMatters) {
  const auto key = Key(0x7F000001, 3000);
  auto warning = std::make_shared<Tracker>(key, Tracker::ErrorMap{{0, Refused()}, {3, Refused()}});
  warning->last_updated = 1;
  EXPECT_FALSE(warning->UpdateTracker(key, {{0, Refused("other text")}, {3, Refused("more")}}));
  EXPECT_EQ(warning->last_updated, 1);
  EXPECT_TRUE(warning->UpdateTracker(key, {{0, Refused()}, {1, Refused()}, {3, Refused()}}));
  EXPECT_NE(warning->last_updated, 1);
  EXPECT_FALSE(warning->UpdateTracker(Key(0x7F000002, 3000), {}));
  EXPECT_TRUE(warning->UpdateTracker(Key(0x7F000002, 3000), {{3, Refused()}}));
  EXPECT_EQ(warning->GetCount(), 2u);
  EXPECT_TRUE(warning->UpdateTracker(key, {}));
  warning->RemoveTracker(Key(0x7F000002, 3000));
  EXPECT_EQ(warning->GetCount(), 0u);
  EXPECT_FALSE(warning->IsActive());
}

TEST_F(TransferWarningTrackerErrorTest, DescriptionAndDetails) {
  auto warning = std::make_shared<Tracker>(Key(0x7F000001, 3000),
                                           Tracker::ErrorMap{{0, Refused()}, {3, Refused()}});
  EXPECT_EQ(warning->GetDescription(),
            "Failed to connect to tracker: 127.0.0.1:3000/UTP code=111 error=Connection refused"
            " | 127.0.0.1:3000/TCP code=111 error=Connection refused");
  EXPECT_EQ(warning->GetErrorCode(), SE_NO_TRACKER_CONNECTION);

  TempFolder folder;
  const std::string json = folder.Write("details.json", warning->GetDetails().ToJson());
  const ToolResult result = RunTool({"jq", "-c", ".", json});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.output,
            R"({"trackers":[{"errors":[{"code":"SE_NO_TRACKER_CONNECTION","protocol":0,)"
            R"("str":"Connection refused"},{"code":"SE_NO_TRACKER_CONNECTION","protocol":3,)"
            R"("str":"Connection refused"}],"ipv4":"127.0.0.1:3000"}]})"
            "\n");
}

}  // namespace
