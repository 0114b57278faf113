// The REST v3 handlers on a core manager of the test's own: what the built
// agent cannot easily show (run ids of console jobs, the pause countdown on
// a test clock, the tag event's absence).
#include <gtest/gtest.h>

#include <string>

#include "api/Listener.h"
#include "api/SyncCoreListener.h"
#include "api/desktop/RestApiV3.h"
#include "core/CoreLock.h"
#include "core/SuspendState.h"
#include "core/SyncManager.h"
#include "support/FakeMonotonicSeconds.h"
#include "support/StorageFolder.h"
#include "support/TestTransfer.h"
#include "util/BencEntity.h"
#include "util/BencJsonParser.h"

namespace {

class TagsRecorder : public SyncCoreListener {
 public:
  void OnAgentTagsChanged(const AgentTags&) override { ++changes; }
  int changes = 0;
};

struct RouteAnswer {
  int32_t status = 0;
  std::string body;
  std::string contentType = "application/json";
};

using RestHandler = int32_t (*)(uint64_t, uint64_t, BencEntity&, std::string&, std::string&,
                                SyncApiConnection*);

RouteAnswer Route(RestHandler handler, const std::string& json) {
  BencEntity params = JsonToBenc(json);
  RouteAnswer answer;
  answer.status = handler(1, 1, params, answer.contentType, answer.body, nullptr);
  return answer;
}

class RestApiV3RoutesTest : public ::testing::Test {
 protected:
  RestApiV3RoutesTest() : manager_(SyncManager::Create()) {}
  ~RestApiV3RoutesTest() override {
    while (!manager_->GetAllTransfers().empty()) {
      auto* transfer = static_cast<TestTransfer*>(manager_->GetAllTransfers().front());
      manager_->RemoveTransfer(transfer, false);
    }
    SyncManager::Destroy();
  }

  TestTransfer* AddFolder(uint64_t id, int64_t jobRunId) {
    auto* folder = new TestTransfer(BaseTransfer::kSyncFolder, id, 0);
    folder->folderPath = "/data/f" + std::to_string(id);
    folder->mcInfo.jobRunId = jobRunId;
    manager_->RegisterSyncFolder(folder);
    return folder;
  }

  StorageFolder storage_;
  FakeMonotonicSeconds clock_;
  ScopedCoreLock coreLock_;
  SyncManager* manager_;
};

TEST_F(RestApiV3RoutesTest, RunsByRunIdReadAWholeDecimal64BitNumber) {
  AddFolder(1, 0);
  AddFolder(2, 0);
  AddFolder(3, 5000000000LL);  // above 2^32: the old 32-bit read cut it
  AddFolder(4, 705032704LL);   // what 5000000000 cut to 32 bits would be
  struct Case {
    std::string runId;
    std::string ids;  // the "id"s listed, in order
  };
  const Case cases[] = {
      {"abc", ""},  // once every transfer with run id 0
      {"", ""},     //
      {"5000000000", "3"},
      {"705032704", "4"},
      {"0", "1,2"},  // only when asked for by number
      {"12abc", ""},
      {" 5000000000", ""},
      {"99999999999999999999", ""},
  };
  for (const Case& c : cases) {
    const RouteAnswer answer = Route(RestApiV3::GetRuns, R"({"#run_id":")" + c.runId + R"("})");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.contentType, "application/json; charset=utf-8");
    const BencEntity list = JsonToBenc(answer.body);
    ASSERT_TRUE(list.IsList()) << answer.body;
    std::string ids;
    for (const BencEntity& record : list.GetVectorUnchecked()) {
      if (!ids.empty()) ids += ",";
      ids += std::to_string(record.AsDict().GetInt64("id", -1));
    }
    EXPECT_EQ(ids, c.ids) << c.runId << ": " << answer.body;
  }
  // Without a run id every folder, each a details record of a folder.
  const RouteAnswer all = Route(RestApiV3::GetRuns, "{}");
  const BencEntity list = JsonToBenc(all.body);
  ASSERT_EQ(list.AsList().GetCount(), 4u) << all.body;
  const BencodedDict& first = *list.AsList().GetDict(0);
  EXPECT_EQ(first.GetString("type"), "folder");
  EXPECT_EQ(first.GetString("permission"), "ro") << "no key, no writing";
  EXPECT_NE(first.Find("last_synced"), nullptr);
  EXPECT_EQ(first.Find("finish_time"), nullptr);
  EXPECT_EQ(first.Find("files_selected"), nullptr);
  EXPECT_EQ(first.GetString("path"), "/data/f1");
}

TEST_F(RestApiV3RoutesTest, PatchTransferNamesOnlyARealRun) {
  AddFolder(1, 0);
  TestTransfer* folder = AddFolder(2, 77);
  struct Case {
    const char* body;
    const char* error;  // the "error" member's text in the answer
  };
  const Case cases[] = {
      {"{}", R"("error":1000000000007)"},
      {R"({"jrid":999})", R"("error":1000000000009)"},
      {R"({"jrid":"x"})", R"("error":1000000000009)"},  // once run id 0: a sync folder
      {R"({"jrid":0})", R"("error":1000000000009)"},
      {R"({"jrid":"0"})", R"("error":1000000000009)"},
      {R"({"jrid":77})", R"({"error":0})"},
      {R"({"jrid":"77","commit":"true"})", R"({"error":0})"},
  };
  for (const Case& c : cases) {
    const RouteAnswer answer = Route(RestApiV3::PatchTransfer, c.body);
    EXPECT_EQ(answer.status, 200);
    EXPECT_NE(answer.body.find(c.error), std::string::npos) << c.body << ": " << answer.body;
    EXPECT_EQ(answer.contentType, "application/json") << "left as the caller preset it";
  }
  EXPECT_NE(Route(RestApiV3::PatchTransfer, "{}").body.find("missing job run id, 'jrid'"),
            std::string::npos);
  EXPECT_NE(Route(RestApiV3::PatchTransfer, R"({"jrid":"x"})").body.find("job not found by run id"),
            std::string::npos);
  // Files for a transfer that takes none: refused, and the preferences with
  // them stay unapplied.
  const RouteAnswer refused = Route(
      RestApiV3::PatchTransfer, R"({"jrid":77,"files":{"a":"b"},"preferences":{"max_peers":3}})");
  EXPECT_EQ(refused.body.find(R"("error":0)"), std::string::npos) << refused.body;
  EXPECT_NE(refused.body.find(R"("message":)"), std::string::npos) << refused.body;
  (void)folder;
}

TEST_F(RestApiV3RoutesTest, PauseWithATimerEndsByItselfOnTheClock) {
  EXPECT_EQ(Route(RestApiV3::PatchClient, R"({"paused":true,"resume_timer":"0x3c"})").status, 200);
  RouteAnswer client = Route(RestApiV3::GetClient, "{}");
  EXPECT_NE(client.body.find(R"("paused":true)"), std::string::npos) << client.body;
  EXPECT_NE(client.body.find(R"("resume_timer":60)"), std::string::npos) << client.body;
  EXPECT_TRUE(manager_->IsPaused());
  // The core's second tick counts both suspend sets down.
  const auto tick = [&] {
    manager_->GetStopState().SecondsTick();
    manager_->GetPauseState().SecondsTick();
  };
  for (int second = 0; second < 59; ++second) tick();
  client = Route(RestApiV3::GetClient, "{}");
  EXPECT_NE(client.body.find(R"("resume_timer":1)"), std::string::npos) << client.body;
  tick();
  client = Route(RestApiV3::GetClient, "{}");
  EXPECT_EQ(client.body.find("resume_timer"), std::string::npos) << client.body;
  EXPECT_NE(client.body.find(R"("paused":false)"), std::string::npos) << client.body;
  EXPECT_FALSE(manager_->IsPaused());

  // A text that is no boolean changes nothing; false ends the pause.
  Route(RestApiV3::PatchClient, R"({"paused":"TRUE"})");
  EXPECT_TRUE(manager_->GetStopState().IsSuspended(SuspendState::kRestApi));
  EXPECT_EQ(Route(RestApiV3::PatchClient, R"({"paused":"yes"})").body, "");
  EXPECT_TRUE(manager_->GetStopState().IsSuspended(SuspendState::kRestApi));
  Route(RestApiV3::PatchClient, R"({"paused":false})");
  EXPECT_FALSE(manager_->GetStopState().IsSuspended(SuspendState::kAnySource));
  EXPECT_FALSE(manager_->IsPaused());
  EXPECT_EQ(Route(RestApiV3::GetClient, "{}").body.find("restartRequired"), std::string::npos);
  EXPECT_EQ(Route(RestApiV3::GetClient, "{}").body.find("server"), std::string::npos);
}

TEST_F(RestApiV3RoutesTest, TheSameTagsAgainFireNoEvent) {
  TagsRecorder recorder;
  ASSERT_TRUE((Listener<SyncCoreListener*>(&recorder, "TagsRecorder").Register()));
  const std::string tags = R"({"tags":[{"name":"site","value":"north"},{"name":"a","value":""}]})";
  EXPECT_EQ(Route(RestApiV3::PatchTags, tags).body, "{}");
  EXPECT_EQ(recorder.changes, 1);
  EXPECT_EQ(Route(RestApiV3::PatchTags, tags).body, "{}");
  EXPECT_EQ(recorder.changes, 1) << "equal tags change nothing";
  EXPECT_EQ(Route(RestApiV3::GetTags, "{}").body,
            R"({"tags":[{"name":"a","value":""},{"name":"site","value":"north"}]})");
  EXPECT_EQ(Route(RestApiV3::PatchTags, R"({"tags":{}})").status, 400);
  EXPECT_EQ(Route(RestApiV3::PatchTags, R"({"tags":[{"name":"","value":"x"}]})").status, 400);
  EXPECT_EQ(recorder.changes, 1);
  Listener<SyncCoreListener*>::Unregister(&recorder);
}

TEST(RestApiV3WithoutCoreTest, EveryRouteAnswers503) {
  ASSERT_EQ(SyncManager::Instance(), nullptr);
  for (RestHandler handler :
       {RestApiV3::GetToken, RestApiV3::GetClient, RestApiV3::PatchClient, RestApiV3::GetTags,
        RestApiV3::PatchTags, RestApiV3::GetRuns, RestApiV3::PatchTransfer}) {
    const RouteAnswer answer = Route(handler, "{}");
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.body, "");
  }
}

}  // namespace
