#include "orx/actions/MCActionsHandler.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cloud/util/CloudResponse.h"
#include "core/CoreLock.h"
#include "core/ErrorInfo.h"
#include "core/SyncError.h"
#include "net/http/HttpIncomingMessage.h"
#include "orx/McWitness.h"
#include "support/LogCapture.h"
#include "support/RecordingConsole.h"
#include "util/BencodedDict.h"

namespace {

using Strings = std::vector<std::string>;

// One step of a fake action job's body.
struct Step {
  enum Kind { kProgress, kError, kFailure, kFailureInfo, kInfo, kExtra };
  Step(Kind stepKind, std::string stepText, uint64_t stepCode = 0, std::string stepValue = {})
      : kind(stepKind), text(std::move(stepText)), code(stepCode), value(std::move(stepValue)) {}
  Kind kind;
  std::string text;
  uint64_t code;
  std::string value;
};

// A job whose body plays its steps, as an action's job would.
class ScriptedJob : public MCActionsHandler::BaseMCActionJob {
 public:
  ScriptedJob(const std::shared_ptr<MCActionsHandler>& handler, std::string token,
              std::vector<Step> steps)
      : BaseMCActionJob(handler, std::move(token)), steps_(std::move(steps)) {}

  bool Execute() override {
    for (const Step& step : steps_) {
      switch (step.kind) {
        case Step::kProgress:
          SendProgress(step.text);
          break;
        case Step::kError:
          SendError(step.text, step.code);
          break;
        case Step::kFailure:
          SetFailureText("list folders", step.text);
          break;
        case Step::kFailureInfo:
          SetFailureInfo("create bucket", ErrorInfo(static_cast<SYNC_ERROR>(step.code), step.text));
          break;
        case Step::kInfo:
          SetInfoText(step.text);
          break;
        case Step::kExtra:
          extraFields_.AsDict().InsertString(step.text, step.value);
          break;
      }
    }
    return true;
  }

 private:
  std::vector<Step> steps_;
};

BencEntity Request(const char* json) {
  return BencodedDict::FromJson(json);
}

class MCActionsHandlerTest : public ::testing::Test {
 protected:
  MCActionsHandlerTest() {
    // "fake" starts a scripted job the test then runs and completes.
    console_.Handler()->BindAction(
        "fake",
        [this](const std::string& token, const BencodedDict&) {
          jobs_.push_back(std::make_unique<ScriptedJob>(console_.Handler(), token, nextSteps_));
          return true;
        },
        ChangeSave::kKeepsNothing);
  }

  // Runs the body on a thread of its own, as a pool would, then completes
  // the job here on the core thread.
  void RunAndComplete(ScriptedJob& job) {
    CoreLock::Unlock();
    std::thread worker([&job] { job.Execute(); });
    worker.join();
    CoreLock::Lock();
    EXPECT_TRUE(job.Complete());
  }

  ScopedCoreLock coreLock_;
  RecordingConsole console_;
  std::vector<Step> nextSteps_;
  std::vector<std::unique_ptr<ScriptedJob>> jobs_;
};

TEST_F(MCActionsHandlerTest, AClusterLeaderAnswerReachesItsWitnessWithoutAReply) {
  ByteVector cluster;
  for (uint8_t i = 0; i < 20; ++i) cluster.push_back(i);
  std::shared_ptr<McWitness> witness = McWitness::GetClusterWitness("WITNESSED", 1, cluster);
  std::vector<Scaleout::FullRaftTerm> terms;
  witness->SetResultCallback([&terms](const Scaleout::FullRaftTerm& term,
                                      const std::vector<PeerID>&) { terms.push_back(term); });
  console_.Handler()->OnActionMessage(
      Request(
          R"({"m":"action","action":"electedClusterLeader","token":"t1","clid":"WITNESSED","clv":4,"elv":260})")
          .AsDict());
  EXPECT_TRUE(console_.Replies().empty());
  EXPECT_EQ(terms, (std::vector<Scaleout::FullRaftTerm>{{4, 260}}));
}

TEST_F(MCActionsHandlerTest, AnUnknownActionIsLoggedAndGetsNoReply) {
  LogCapture log(0x10200000u);
  console_.Handler()->OnActionMessage(
      Request(R"({"m":"action","action":"noSuchAction","token":"t1"})").AsDict());
  EXPECT_TRUE(console_.Replies().empty());
  char expected[128];
  snprintf(expected, sizeof(expected),
           "MCActionsHandler[0x%016" PRIxPTR "]: Got unexpected action request: noSuchAction",
           reinterpret_cast<uintptr_t>(console_.Handler().get()));
  EXPECT_TRUE(log.Contains(expected)) << expected;
  EXPECT_EQ(log.CountContaining("Got unexpected action request"), 1u);

  // Without "action" or "token", or not an "action" message: silence.
  log.Clear();
  for (const char* json : {R"({"m":"action","token":"t"})", R"({"m":"action","action":"x"})",
                           R"({"m":"status","action":"x","token":"t"})"}) {
    console_.Handler()->OnActionMessage(Request(json).AsDict());
  }
  EXPECT_EQ(log.CountContaining("MCActionsHandler["), 0u);
  EXPECT_TRUE(console_.Replies().empty());
}

TEST_F(MCActionsHandlerTest, AFailedHandlerIsLoggedAndTheFrameSendsNothingOfItsOwn) {
  LogCapture log(0x10200000u);
  console_.Handler()->BindAction(
      "broken", [](const std::string&, const BencodedDict&) { return false; },
      ChangeSave::kKeepsNothing);
  console_.Handler()->OnActionMessage(
      Request(R"({"m":"action","action":"broken","token":"t"})").AsDict());
  EXPECT_TRUE(log.Contains("]: Action broken has failed"));
  EXPECT_TRUE(console_.Replies().empty());
}

TEST_F(MCActionsHandlerTest, ACancelOfNothingRunningIsNotFound) {
  BencEntity reply =
      console_.Handler()->OnActionCancel(Request(R"({"m":"action_cancel","token":"zz"})").AsDict());
  EXPECT_EQ(reply.ToJson(), R"({"error":"Not Found","m":"action_cancel","token":"zz"})");
}

TEST_F(MCActionsHandlerTest, EachJobGivesItsPartialRepliesThenOneFinalReply) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Strings replies;
  };
  const Case cases[] = {
      {"two progress texts and an info text",
       {{Step::kProgress, "one"}, {Step::kProgress, "two"}, {Step::kInfo, "done"}},
       {R"({"complete":false,"info":"one","m":"action","token":"t"})",
        R"({"complete":false,"info":"two","m":"action","token":"t"})",
        R"({"info":"done","m":"action","token":"t"})"}},
      {"an error with a code, then a failure text that wins over the info text",
       {{Step::kError, "disk gone", SE_INVALID_PARAMETER},
        {Step::kInfo, "never"},
        {Step::kFailure, "no such folder"}},
       {R"({"complete":false,"error":"disk gone","error_code":"SE_INVALID_PARAMETER","m":"action","token":"t"})",
        R"({"error":"Failed to list folders: no such folder","m":"action","token":"t"})"}},
      {"a failure from an error gives the error's text form",
       {{Step::kFailureInfo, "quota exceeded", SE_INVALID_PARAMETER}},
       {"{\"error\":\"Failed to create bucket: " +
        ErrorInfo(SE_INVALID_PARAMETER, "quota exceeded").ToString() +
        "\",\"m\":\"action\",\"token\":\"t\"}"}},
      {"the unknown error code never names itself",
       {{Step::kError, "odd", SE_UNKNOWN_ERROR}},
       {R"({"complete":false,"error":"odd","m":"action","token":"t"})",
        R"({"m":"action","token":"t"})"}},
      {"an empty text adds neither key, whatever the code",
       {{Step::kError, "", SE_INVALID_PARAMETER}},
       {R"({"complete":false,"m":"action","token":"t"})", R"({"m":"action","token":"t"})"}},
      {"extra fields join every reply and never replace the frame's keys",
       {{Step::kExtra, "token", 0, "forged"},
        {Step::kExtra, "m", 0, "forged"},
        {Step::kExtra, "path", 0, "/data"},
        {Step::kProgress, "half"},
        {Step::kInfo, "done"}},
       {R"({"complete":false,"info":"half","m":"action","path":"/data","token":"t"})",
        R"({"info":"done","m":"action","path":"/data","token":"t"})"}},
  };
  for (const Case& test : cases) {
    console_.Clear();
    jobs_.clear();
    nextSteps_ = test.steps;
    console_.Handler()->OnActionMessage(
        Request(R"({"m":"action","action":"fake","token":"t"})").AsDict());
    ASSERT_EQ(jobs_.size(), 1u) << test.name;
    RunAndComplete(*jobs_[0]);
    EXPECT_EQ(console_.Replies(), test.replies) << test.name;
    EXPECT_EQ(console_.Handler()->FindRunningJob("t"), nullptr) << test.name;
  }
}

TEST_F(MCActionsHandlerTest, ACancelledJobSendsNothingMore) {
  nextSteps_ = {{Step::kProgress, "late"}, {Step::kInfo, "done"}};
  console_.Handler()->OnActionMessage(
      Request(R"({"m":"action","action":"fake","token":"c1"})").AsDict());
  ASSERT_EQ(jobs_.size(), 1u);
  BencEntity reply =
      console_.Handler()->OnActionCancel(Request(R"({"m":"action_cancel","token":"c1"})").AsDict());
  EXPECT_EQ(reply.ToJson(), R"({"m":"action_cancel","token":"c1"})");
  EXPECT_TRUE(jobs_[0]->IsCancelled());
  // Registered until it completes; then gone.
  EXPECT_EQ(console_.Handler()->FindRunningJob("c1"), jobs_[0].get());
  RunAndComplete(*jobs_[0]);
  EXPECT_TRUE(console_.Replies().empty());
  EXPECT_EQ(console_.Handler()->RunningJobCount(), 0u);
}

TEST_F(MCActionsHandlerTest, AReusedTokensNewerJobStaysCancellableAfterTheOlderEnds) {
  nextSteps_ = {{Step::kInfo, "done"}};
  for (int i = 0; i < 2; ++i) {
    console_.Handler()->OnActionMessage(
        Request(R"({"m":"action","action":"fake","token":"r"})").AsDict());
  }
  ASSERT_EQ(jobs_.size(), 2u);
  EXPECT_EQ(console_.Handler()->FindRunningJob("r"), jobs_[1].get());
  RunAndComplete(*jobs_[0]);
  EXPECT_EQ(console_.Handler()->FindRunningJob("r"), jobs_[1].get());
  BencEntity reply =
      console_.Handler()->OnActionCancel(Request(R"({"m":"action_cancel","token":"r"})").AsDict());
  EXPECT_EQ(reply.ToJson(), R"({"m":"action_cancel","token":"r"})");
  EXPECT_TRUE(jobs_[1]->IsCancelled());
  EXPECT_FALSE(jobs_[0]->IsCancelled());
}

TEST_F(MCActionsHandlerTest, AJobDestroyedWithoutCompletingLeavesNoEntry) {
  // As when its pool refuses it.
  console_.Handler()->OnActionMessage(
      Request(R"({"m":"action","action":"fake","token":"d"})").AsDict());
  ASSERT_EQ(console_.Handler()->RunningJobCount(), 1u);
  jobs_.clear();
  EXPECT_EQ(console_.Handler()->RunningJobCount(), 0u);
  BencEntity reply =
      console_.Handler()->OnActionCancel(Request(R"({"m":"action_cancel","token":"d"})").AsDict());
  EXPECT_EQ(reply.AsDict().GetString("error"), "Not Found");
}

TEST_F(MCActionsHandlerTest, AJobThatOutlivesItsHandlerFinishesSilently) {
  nextSteps_ = {{Step::kProgress, "p"}, {Step::kInfo, "done"}};
  console_.Handler()->OnActionMessage(
      Request(R"({"m":"action","action":"fake","token":"o"})").AsDict());
  ASSERT_EQ(jobs_.size(), 1u);
  console_.DropHandler();
  EXPECT_TRUE(jobs_[0]->IsCancelled());
  RunAndComplete(*jobs_[0]);
  EXPECT_TRUE(console_.Replies().empty());
}

TEST(MCActionsHandlerCloudErrorTest, TheTextOfAFailedCloudRequest) {
  struct Case {
    const char* name;
    std::string message;
    int32_t status;
    SYNC_ERROR code;
    std::string providerCode;
    std::string text;
  };
  const ErrorInfo plain(SE_FS_CLOUD_ERROR);
  const Case cases[] = {
      {"message, provider code and status", "no such bucket", 404, SE_FS_CLOUD_ERROR,
       "NoSuchBucket", "no such bucket (NoSuchBucket, HTTP Code 404)"},
      {"message and status without a provider code", "denied", 403, SE_FS_CLOUD_ERROR, "",
       "denied (, HTTP Code 403)"},
      {"message alone", "bad", 0, SE_FS_CLOUD_ERROR, "", "bad"},
      {"status alone", "", 503, SE_FS_CLOUD_ERROR, "", "Service Unavailable (503)"},
      // The status ErrorInfo starts with is no answer of the service.
      {"a failure before any answer", "", 200, SE_FS_CLOUD_ERROR, "",
       plain.ToString() + " (SE_FS_CLOUD_ERROR)"},
      {"a message before any answer", "refused", 200, SE_FS_CLOUD_ERROR, "", "refused"},
  };
  for (const Case& test : cases) {
    CloudResponse response(HttpServerResponse(SE_FS_CLOUD_ERROR, std::string()));
    response.error = ErrorInfo(test.code, test.message);
    response.error.http_code = test.status;
    response.error_code = test.providerCode;
    EXPECT_EQ(MCActionsHandler::FormatCloudError(response), test.text) << test.name;
  }
}

}  // namespace
