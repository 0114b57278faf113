// The web UI's "sendfeedback": its required parameters and the user
// feedback report it hands the feedback controller.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "feedback/SyncFeedback.h"
#include "gui/webui/desktop/SyncJSApiFixture.h"
#include "support/HeldFeedbackController.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"

namespace {

// A desktop page's action: the agent's own page has no feedback form.
class SendFeedbackActionTest : public SyncJSApiFixture {};

TEST_F(SendFeedbackActionTest, TheEmailAndTheTextAreRequiredAndAnonymousDropsTheEmail) {
  Agree();
  // Collects the reports handed over during the test, which lets it count them after the refused
  // and the accepted calls.
  HeldFeedbackController feedback;
  const std::shared_ptr<SyncJSApi>& api = api_;
  struct Case {
    std::string params;
    uint32_t status;
    std::string error;
  };
  // Each case leaves out one of the two required parameters, and the error names the one that is
  // missing.
  const Case refused[] = {
      {R"({"feedback":"x"})", 500, "'email' parameter is required"},
      {R"({"email":"a@b"})", 500, "'feedback' parameter is required"},
  };
  for (const Case& c : refused) {
    BencEntity reply(BENC_DICT);
    const BencEntity params = BencodedDict::FromJson(c.params);
    EXPECT_EQ(api->CallAction("sendfeedback", params, reply, kSyncApiSourceWebui), c.status);
    EXPECT_EQ(reply.AsDict().GetString("error"), c.error) << reply.ToJson();
  }
  // A refused call must stop before it hands over a report.
  EXPECT_TRUE(feedback.Reports().empty());
  // Flags arrive as strings ("true", "1") or as JSON booleans, and both forms must be understood.
  // The first set is anonymous and sends logs, the second does neither.
  const char* accepted[] = {
      R"({"email":"a@b","feedback":"text","issue":"sync","sendlogs":"true","anonymous":"1"})",
      R"({"email":"a@b","feedback":"text","sendlogs":false,"anonymousstr":false})",
  };
  for (const char* json : accepted) {
    BencEntity reply(BENC_DICT);
    EXPECT_EQ(
        api->CallAction("sendfeedback", BencodedDict::FromJson(json), reply, kSyncApiSourceWebui),
        200u)
        << reply.ToJson();
  }
  // The indexing below needs both reports, so a wrong count ends the test here.
  ASSERT_EQ(feedback.Reports().size(), 2u);
  // The cast gives null for a report of another type, which is checked before use.
  const auto first = std::dynamic_pointer_cast<SyncFeedback>(feedback.Reports()[0]);
  const auto second = std::dynamic_pointer_cast<SyncFeedback>(feedback.Reports()[1]);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(first->SendsLogs());
  // A match at position 0 makes this a prefix test: the "Email:" line stays in an anonymous
  // report, but empty, although "a@b" was given.
  EXPECT_EQ(first->GetReportText().rfind("Email: \r\n", 0), 0u);
  EXPECT_NE(first->GetReportText().find("\r\nIssue: sync\r\n"), std::string::npos);
  EXPECT_FALSE(second->SendsLogs());
  EXPECT_EQ(second->GetReportText().rfind("Email: a@b\r\n", 0), 0u);
}

}  // namespace
