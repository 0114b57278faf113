#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/CoreLock.h"
#include "core/TransferEventsArchiveController.h"
#include "feedback/AgentEventsLogsFeedback.h"
#include "feedback/AgentLogsFeedback.h"
#include "orx/ManagedClient.h"
#include "support/HeldFeedbackController.h"
#include "support/LogCapture.h"
#include "support/RecordingConsole.h"
#include "support/StorageFolder.h"

namespace {

class MCActionLogUploadsTest : public ::testing::Test {
 protected:

  void Send(const std::string& action, const std::string& token, const std::string& fields) {
    console_.Send(R"({"m":"action","action":")" + action + R"(","token":")" + token + "\"" +
                  fields + "}");
  }
  std::vector<std::shared_ptr<BaseFeedback>> Reports() { return feedback_.Reports(); }

  StorageFolder storage_;
  HeldFeedbackController feedback_;
  ScopedCoreLock coreLock_;
  RecordingConsole console_;
};

TEST_F(MCActionLogUploadsTest, UploadLogsHandsTheReportItsArgumentsAndNeverReplies) {
  std::string address = "console.test:8444";
  ASSERT_TRUE(console_.Client()->SetManagementServer(address));
  LogCapture log(0x10200000u);
  Send("upload_logs", "a",
       R"(,"server":"https://{MANAGEMENT_HOST}/up?h={MANAGEMENT_HOST}","logs_interval_from":-5,)"
       R"("logs_interval_to":7,"include_dumps":true)");
  Send("upload_logs", "b", R"(,"ping_url":"x")");  // no server: refused
  ASSERT_EQ(Reports().size(), 1u);
  const auto report = std::dynamic_pointer_cast<AgentLogsFeedback>(Reports()[0]);
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->GetServerUrl(), "https://console.test/up?h=console.test");
  EXPECT_EQ(report->GetPingUrl(), "");
  EXPECT_EQ(report->GetToken(), "a");
  EXPECT_EQ(report->GetLogsInterval(), (std::pair<int64_t, int64_t>{-5, 7}));
  EXPECT_TRUE(report->IncludesDumps());
  EXPECT_FALSE(report->IncludesFileTree());
  EXPECT_TRUE(log.Contains("]: Action upload_logs has failed"));
  EXPECT_TRUE(console_.Replies().empty());
}

TEST_F(MCActionLogUploadsTest, EventsLogUploadsWaitForTheArchiveAndACancelDropsThem) {
  const auto& archive = console_.Client()->GetEventsArchive();
  ASSERT_TRUE(archive);
  ASSERT_FALSE(archive->IsReady());
  Send("upload_events_log", "u", R"(,"server":"s1","folders":["f1"])");
  Send("upload_events_log", "u", R"(,"server":"s2","folders":["f2",3],"rules":{"ranges":[]})");
  Send("upload_events_log", "c", R"(,"server":"s3","folders":"not a list")");
  Send("upload_events_log", "n", R"(,"server":"s4")");  // no folders: refused
  Send("cancel_upload", "c", "");
  EXPECT_TRUE(Reports().empty());
  archive->OnScanFinished({});
  ASSERT_EQ(Reports().size(), 1u);
  const auto report = std::dynamic_pointer_cast<AgentEventsLogsFeedback>(Reports()[0]);
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->GetServerUrl(), "s2");
  EXPECT_EQ(report->GetJobIds(), (std::vector<std::string>{"f2", ""}));
  // Ready: at once; and a cancel of its token forgets it.
  Send("upload_events_log", "v", R"(,"server":"s5","folders":"x","estimate":1)");
  ASSERT_EQ(Reports().size(), 2u);
  const auto second = std::dynamic_pointer_cast<AgentEventsLogsFeedback>(Reports()[1]);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(second->GetJobIds().empty());
  EXPECT_TRUE(second->IsEstimate());
  Send("cancel_upload", "v", "");
  EXPECT_EQ(Reports().size(), 1u);
  EXPECT_TRUE(console_.Replies().empty());
}

}  // namespace
