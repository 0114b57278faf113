// The consent gate of a desktop page's script interface, single and queued
// calls, and the consent and credential actions.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/SettingsRecords.h"
#include "core/SyncError.h"
#include "gui/webui/desktop/JSApiCallContext.h"
#include "gui/webui/desktop/SyncJSApiFixture.h"

namespace {

using SyncJSApiConsentTest = SyncJSApiFixture;

TEST_F(SyncJSApiConsentTest, BeforeConsentOnlyTheSixActionsRun) {
  for (const char* action :
       {"getsysteminfo", "version", "getappinfo", "userlang", "licenseagreed"}) {
    uint32_t status = 0;
    const BencEntity reply = Call(action, BencEntity(BENC_DICT), kSyncApiSourceWebui, &status);
    EXPECT_EQ(status, 200u) << action << " " << reply.ToJson();
  }
  uint32_t status = 0;
  // setlicenseagreed runs: its own check answers, not the gate.
  EXPECT_EQ(Call("setlicenseagreed", BencEntity(BENC_DICT), kSyncApiSourceWebui, &status).ToJson(),
            R"({"error":"'value' parameter is required","status":500})");
  for (const char* action : {"getsyncfolders", "Version", "setsettings", "nosuchaction"}) {
    EXPECT_EQ(Call(action, BencEntity(BENC_DICT), kSyncApiSourceWebui, &status).ToJson(),
              R"({"error":"Need to agree with the user terms"})")
        << action;
    EXPECT_EQ(status, 500u);
  }
}

TEST_F(SyncJSApiConsentTest, ABatchCompletesTheRefusedCallsFirstThenRunsTheOthersInOrder) {
  std::vector<std::shared_ptr<JSApiCallContext>> calls;
  std::vector<std::string> completed;
  for (const char* action : {"version", "getsyncfolders", "userlang", "setpause"}) {
    auto call = std::make_shared<JSApiCallContext>();
    call->action = action;
    call->kind = JSApiCallContext::kJsonResponse;
    call->callId = calls.size() + 1;
    calls.push_back(call);
  }
  api_->ProcessCalls(calls);
  for (const auto& call : calls) EXPECT_FALSE(call->response.empty()) << call->action;
  EXPECT_EQ(calls[1]->reply.ToJson(),
            R"({"error":"Need to agree with the user terms","status":500})");
  EXPECT_EQ(calls[3]->reply.ToJson(),
            R"({"error":"Need to agree with the user terms","status":500})");
  EXPECT_EQ(calls[0]->reply.AsDict().GetInt("status", 0), 200);
  EXPECT_EQ(calls[2]->reply.ToJson(), R"({"status":200,"value":""})");
}

TEST_F(SyncJSApiConsentTest, AQueuedAgreementOpensTheGateButTheWebUiStillWantsCredentials) {
  Agree();
  uint32_t status = 0;
  Call("getsyncfolders", BencEntity(BENC_DICT), kSyncApiSourceWebui, &status);
  EXPECT_EQ(status, 200u);
  const BencEntity queued = Call("licenseagreed", BencEntity(BENC_DICT), kSyncApiSourceQueued);
  const BencEntity webui = Call("licenseagreed", BencEntity(BENC_DICT), kSyncApiSourceWebui);
  EXPECT_TRUE(queued.AsDict().Find("value")->AsDict().GetBool("licenseagreed", false));
  EXPECT_FALSE(webui.AsDict().Find("value")->AsDict().GetBool("licenseagreed", true));
  EXPECT_EQ(webui.AsDict().Find("value")->AsDict().GetInt("currentusertermsversion", 0), 1);
  // A second agreement from the queue is refused; the web UI may still set
  // its credentials this way.
  EXPECT_EQ(Call("setlicenseagreed", Params({{"value", "1"}}), kSyncApiSourceQueued).ToJson(),
            R"({"error":"User has already agreed to the user terms","status":500})");
  const BencEntity agreed =
      Call("setlicenseagreed", Params({{"value", "1"}, {"username", "me"}, {"newpwd", "pw"}}),
           kSyncApiSourceWebui, &status);
  EXPECT_EQ(status, 200u);
  EXPECT_EQ(agreed.AsDict().Find("value")->AsDict().GetInt64("error", -1), 0) << agreed.ToJson();
  EXPECT_TRUE(Call("licenseagreed", BencEntity(BENC_DICT), kSyncApiSourceWebui)
                  .AsDict()
                  .Find("value")
                  ->AsDict()
                  .GetBool("licenseagreed", false));
}

TEST_F(SyncJSApiConsentTest, ARefusalAnswersTwoHundredAndInDebugModeClosesTheGateAgain) {
  uint32_t status = 0;
  // Outside debug mode the agent is asked to quit (no main loop runs here to
  // take the request); the answer is still 200.
  EXPECT_EQ(
      Call("setlicenseagreed", Params({{"value", "0"}}), kSyncApiSourceWebui, &status).ToJson(),
      R"({"error":"User doesn't agree with the user terms","status":200})");
  Agree();
  Call("setdebugmode", Params({{"value", "1"}}), kSyncApiSourceWebui, &status);
  ASSERT_EQ(status, 200u);
  const BencEntity refused =
      Call("setlicenseagreed", Params({{"value", "0"}}), kSyncApiSourceQueued, &status);
  EXPECT_EQ(status, 200u);
  EXPECT_EQ(refused.AsDict().GetString("error"), "User doesn't agree with the user terms");
  EXPECT_EQ(CoreSettings().is_firstrun_window_shown.load(), 0);
  Call("getsyncfolders", BencEntity(BENC_DICT), kSyncApiSourceWebui, &status);
  EXPECT_EQ(status, 500u);
  // In debug mode a second agreement is taken.
  Agree();
  Call("setdebugmode", Params({{"value", "0"}}), kSyncApiSourceWebui, &status);
  EXPECT_EQ(status, 200u);
}

TEST_F(SyncJSApiConsentTest, CredentialsWithoutAUserNameGiveTheMissingNameCode) {
  Agree();
  const BencEntity reply = Call("setcredentials", Params({{"username", ""}, {"newpwd", "secret"}}));
  EXPECT_EQ(reply.AsDict().Find("value")->AsDict().GetInt64("error", 0), 1000000000504);
  EXPECT_EQ(reply.AsDict().Find("value")->AsDict().GetInt64("error", 0),
            static_cast<int64_t>(SE_WU_MISSING_USERNAME));
  EXPECT_FALSE(reply.AsDict().Find("value")->AsDict().GetString("message").empty());
  EXPECT_EQ(Call("setcredentials", Params({{"username", "me"}}), kSyncApiSourceQueued).ToJson(),
            R"({"error":"Action is not available","status":500})");
}

TEST_F(SyncJSApiConsentTest, TheLanguageIsStoredByCodeOrNumberAndAnsweredAsItsCode) {
  struct Case {
    const char* given;
    const char* answered;
  };
  const Case cases[] = {{"de", "de"}, {"0", "en"}, {"-1", ""}};
  Agree();
  for (const Case& c : cases) {
    uint32_t status = 0;
    Call("setuserlang", Params({{"value", c.given}}), kSyncApiSourceWebui, &status);
    EXPECT_EQ(status, 200u);
    EXPECT_EQ(Call("userlang", BencEntity(BENC_DICT)).AsDict().GetString("value"), c.answered)
        << c.given;
  }
}

}  // namespace
