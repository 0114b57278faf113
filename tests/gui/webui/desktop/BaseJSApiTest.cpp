// The script interface's framework without a core manager: the table's
// look-up, the reply envelope, batches and their core lock, the proxy, the
// shutting-down flag, long tasks that complete without a core, and the
// masked trace.
#include "gui/webui/desktop/BaseJSApi.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/CoreLock.h"
#include "gui/webui/desktop/AgentJSApi.h"
#include "gui/webui/desktop/BaseLongRunningJsApiTask.h"
#include "logging/LogCategory.h"
#include "support/LogCapture.h"
#include "util/BencEntity.h"

namespace {

// The agent's table plus one action that tells whether it ran under the
// core lock.
class ProbeJSApi final : public BaseJSApi {
 public:
  ProbeJSApi() { Register("probe", &ProbeJSApi::ApiProbe, ChangeSave::kKeepsNothing); }
  // Holds one entry per handler run, in call order, so an empty vector also proves that the
  // handler was not reached.
  std::vector<bool> lockHeld;

 private:
  // Echoes the source so that a test can see what a batch passes on, and returns 200 without
  // writing a status: the "status":200 in the expected replies is added by the caller.
  uint32_t ApiProbe(const BencodedDict&, BencodedDict& reply, SyncApiActionSource source) {
    lockHeld.push_back(CoreLock::IsHeld());
    reply.InsertInt("source", source);
    return 200;
  }
};

// Builds a queued call with the fixed id 7, which the envelope carries as the string "7". Kind 1
// asks for a response text; kind 0 leaves only the reply to look at.
std::shared_ptr<JSApiCallContext> Call(const char* action, int32_t kind = 1) {
  auto call = std::make_shared<JSApiCallContext>();
  call->callId = 7;
  call->action = action;
  call->kind = kind;
  return call;
}

// Stands in for a proxy in both roles: with mode 1 it is asked to answer the calls itself, with
// mode 0 it just receives the callbacks. It keeps them so that a test can still invoke them after
// the API is gone.
class CountingProxy final : public BaseJSApiProxy {
 public:
  explicit CountingProxy(int mode) : mode_(mode) {}
  int GetMode() override { return mode_; }
  uint32_t CallAction(const std::string&, const BencodedDict&, BencodedDict&,
                      SyncApiActionSource) override {
    ++calls;
    // The probe handler returns 200, so a 299 shows that the proxy answered.
    return 299;
  }
  void ProcessCalls(const std::vector<std::shared_ptr<JSApiCallContext>>&) override { ++calls; }
  void SetActionCallback(ActionCallback callback) override { action = std::move(callback); }
  void SetCallsCallback(CallsCallback callback) override { batch = std::move(callback); }

  int calls = 0;
  ActionCallback action;
  CallsCallback batch;

 private:
  int mode_;
};

TEST(BaseJSApiTest, UnknownAndWrongCaseNamesAre400WithoutStatusAndBatchesAddIt) {
  auto api = std::make_shared<AgentJSApi>();
  // The look-up is exact in case: "version" is a known action in the stop test below, yet
  // "Version" and "VERSION" are refused here.
  for (const char* name : {"nosuchaction", "Version", "VERSION", ""}) {
    BencEntity reply(BENC_DICT);
    // A direct call reports 400 through the return value alone; the reply holds just the error
    // text.
    EXPECT_EQ(api->CallAction(name, BencEntity(BENC_DICT), reply, kSyncApiSourceWebui), 400u);
    EXPECT_EQ(reply.ToJson(), R"({"error":"Unknown action"})") << name;
  }
  const auto call = Call("Version");
  // The same unknown name through a batch gets the status written into the reply as well, because
  // a queued call has no return value to carry it.
  api->ProcessCalls({call});
  EXPECT_EQ(call->reply.ToJson(), R"({"error":"Unknown action","status":400})");
  EXPECT_EQ(call->response, R"({"id":"7","response":{"error":"Unknown action","status":400}})");
}

TEST(BaseJSApiTest, ABatchOfTwoRunsUnderOneCoreLockAndABatchOfOneLeavesItToTheHandler) {
  auto api = std::make_shared<ProbeJSApi>();
  // A batch of one does not take the core lock, so the handler sees it free and records false.
  api->ProcessCalls({Call("probe")});
  api->ProcessCalls({Call("probe"), Call("probe", 0)});
  // Reads in call order: false from the single call, then true and true from the pair. The kind 0
  // call counts towards the batch size like any other.
  EXPECT_EQ(api->lockHeld, (std::vector<bool>{false, true, true}));
  // The batch must give the lock back before it returns.
  EXPECT_FALSE(CoreLock::IsHeld());
}

TEST(BaseJSApiTest, AResponseIsBuiltOnceAndOnlyForKindOne) {
  auto api = std::make_shared<ProbeJSApi>();
  const auto first = Call("probe");
  const auto replyOnly = Call("probe", 0);
  api->ProcessCalls({first, replyOnly});
  EXPECT_EQ(first->response, R"({"id":"7","response":{"source":1,"status":200}})");
  EXPECT_EQ(replyOnly->response, "");
  // Changes the reply after the batch has built the response; the second BuildResponse() must keep
  // the earlier text, so "later" does not show up in it.
  first->reply.InsertString("later", "x");
  first->BuildResponse();
  EXPECT_EQ(first->response, R"({"id":"7","response":{"source":1,"status":200}})");
}

TEST(BaseJSApiTest, AfterStopCoreActionsAreRefusedAndPlainOnesStillAnswer) {
  auto api = std::make_shared<AgentJSApi>();
  // Stop() comes before the calls: from then on the actions that need the core get 500, while
  // "version" and "ostype" still answer 200.
  api->Stop();
  struct Case {
    const char* action;
    uint32_t status;
  };
  const Case cases[] = {{"getsyncfolders", 500}, {"settings", 500}, {"pause", 500},
                        {"getsyncjobs", 500},    {"version", 200},  {"ostype", 200}};
  for (const Case& c : cases) {
    BencEntity reply(BENC_DICT);
    EXPECT_EQ(api->CallAction(c.action, BencEntity(BENC_DICT), reply, kSyncApiSourceWebui),
              c.status)
        << c.action;
    if (c.status == 500) {
      EXPECT_EQ(reply.AsDict().GetString("error"), "Sync is shutting down") << c.action;
    }
    // Refusals and successes both carry their status in the reply here, unlike an unknown name.
    // The default of 0 makes a missing status fail the comparison.
    EXPECT_EQ(reply.AsDict().GetInt("status", 0), static_cast<int32_t>(c.status)) << c.action;
  }
}

TEST(BaseJSApiTest, AProxyOfModeOneAnswersEverythingAndAnotherGetsCallbacksThatOutliveNothing) {
  auto api = std::make_shared<ProbeJSApi>();
  auto answering = std::make_shared<CountingProxy>(1);
  api->SetProxy(answering);
  BencEntity reply(BENC_DICT);
  EXPECT_EQ(api->CallAction("probe", BencEntity(BENC_DICT), reply, kSyncApiSourceWebui), 299u);
  // The proxy leaves the reply untouched, so the 299 in it was copied from the returned status by
  // CallAction().
  EXPECT_EQ(reply.ToJson(), R"({"status":299})");
  EXPECT_TRUE(api->lockHeld.empty());
  api->SetProxy(nullptr);

  auto listening = std::make_shared<CountingProxy>(0);
  api->SetProxy(listening);
  // Calling an empty std::function throws, so the test stops here if SetProxy() handed over no
  // callback.
  ASSERT_TRUE(listening->action != nullptr);
  BencEntity viaCallback(BENC_DICT);
  EXPECT_EQ(listening->action("probe", BencEntity(BENC_DICT), viaCallback, kSyncApiSourceWebui),
            200u);
  // Drops the test's reference while the proxy still holds both callbacks. They must neither keep
  // the API alive nor reach into it, but answer 500 on their own.
  api.reset();
  BencEntity gone(BENC_DICT);
  EXPECT_EQ(listening->action("probe", BencEntity(BENC_DICT), gone, kSyncApiSourceWebui), 500u);
  EXPECT_EQ(gone.ToJson(), R"({"error":"API is not available","status":500})");
  const auto call = Call("probe");
  // The batch callback has to finish the envelope even without an API, or the page would get no
  // response for id 7.
  listening->batch({call});
  EXPECT_EQ(call->response,
            R"({"id":"7","response":{"error":"API is not available","status":500}})");
}

class NoteTask final : public BaseJSApi::BaseLongRunningJsApiTask {
 public:
  bool Execute() override { return true; }
  // The flag stays false unless the completion step is really reached.
  void CompleteTask() override { completed = true; }
  bool completed = false;
};

TEST(BaseJSApiTest, ATaskHasADecimalIdAndCompletesWithoutACoreByAbortingQuietly) {
  NoteTask first;
  NoteTask second;
  EXPECT_FALSE(first.GetTaskId().empty());
  // The largest unsigned 64-bit number, 18446744073709551615, has 20 digits.
  EXPECT_LE(first.GetTaskId().size(), 20u);
  EXPECT_EQ(first.GetTaskId().find_first_not_of("0123456789"), std::string::npos);
  EXPECT_NE(first.GetTaskId(), second.GetTaskId());
  // The reply exists before Execute() has run: an empty result plus the id by which the task can
  // be told apart.
  EXPECT_EQ(first.GetReply().ToJson(),
            R"({"value":{"result":{},"task_id":")" + first.GetTaskId() + R"("}})");
  LogCapture log(LogCategory::kStandard | LogCategory::kLocalApi);
  // Complete() returns true although the task was aborted, so the result alone does not tell that
  // CompleteTask() was skipped; the flag and the log line do.
  EXPECT_TRUE(first.Complete());
  EXPECT_FALSE(first.completed);
  EXPECT_TRUE(log.Contains("JSApi: Aborting task " + first.GetTaskId() + " complition"));
}

TEST(BaseJSApiTest, TheTraceMasksSecretsWritesNothingForLogAndNoParametersOfLocalStorage) {
  LogCapture log(LogCategory::kStandard | LogCategory::kNetwork);
  const std::string secret = "QBCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  TraceApiCall("getsyncfolders", R"({"action":"getsyncfolders","token":"t0k3n"})",
               R"({"folders":[{"name":"n","secret":")" + secret + R"("}],"status":200})");
  TraceApiCall("log", R"({"action":"log","value":"page text"})", R"({"status":200})");
  TraceApiCall("setlocalstorage", R"({"value":"stored page text"})", R"({"status":200})");
  // This reply is over 10000 characters long, while the loop at the end wants each captured line
  // below 4200, so it may not be logged in full.
  TraceApiCall("getlog", "{}", R"({"lines":[")" + std::string(10000, 'x') + R"("]})");
  // Masking replaces the value only; the key and the rest of the JSON stay as they were.
  EXPECT_TRUE(
      log.Contains(R"(API: --> getsyncfolders({"action":"getsyncfolders","token":"***"}))"));
  EXPECT_TRUE(log.Contains(
      R"(API: <-- getsyncfolders({"folders":[{"name":"n","secret":"***"}],"status":200}))"));
  EXPECT_FALSE(log.Contains(secret));
  EXPECT_FALSE(log.Contains("t0k3n"));
  // "page text" is also part of "stored page text", so this one check covers both the "log" and
  // the "setlocalstorage" parameters.
  EXPECT_FALSE(log.Contains("page text"));
  EXPECT_TRUE(log.Contains("API: --> setlocalstorage"));
  EXPECT_FALSE(log.Contains("API: --> log"));
  // The log's own lines are not traced back into it whole.
  for (const std::string& line : log.Lines()) EXPECT_LT(line.size(), 4200u);
}

}  // namespace
