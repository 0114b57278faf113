// The desktop page bridge with a recording page: synchronous and queued
// script-interface calls, the callback function's life, held-back callbacks,
// member checks and a detach while calls are in flight.
#include "gui/desktop-ui/desktop/JSSyncApiIDispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/FolderState.h"
#include "core/SettingsFixture.h"
#include "core/SyncError.h"
#include "core/SyncManager.h"
#include "core/TransferError.h"
#include "gui/webui/desktop/BaseJSApi.h"
#include "logging/LogCategory.h"
#include "statistics/Stat.h"
#include "support/FakeScriptObject.h"
#include "support/LogCapture.h"
#include "support/TestTransfer.h"
#include "support/WaitFor.h"
#include "util/BencEntity.h"
#include "util/BencJsonParser.h"

namespace {

// Records what the page would receive; after Forbid, any call is a fault.
class RecordingPage final : public JSSyncApiIDispatchDelegate {
 public:
  struct Call {
    std::string function;
    int32_t id;
    std::string value;
  };

  void CloseWindow() override {}
  std::string GetParameter() override { return "start"; }
  void SetDebugTools(bool) override {}
  bool GetDebugTools() override { return true; }
  bool CallFunction(const std::string& function, int32_t id, const std::string& value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (forbidden_) ++lateCalls_;
    calls_.push_back({function, id, value});
    return true;
  }

  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  size_t Count() const { return Calls().size(); }
  void Forbid() {
    std::lock_guard<std::mutex> lock(mutex_);
    forbidden_ = true;
  }
  int LateCalls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lateCalls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  bool forbidden_ = false;
  int lateCalls_ = 0;
};

// The framework's actions and "echo", which answers its parameters, and
// "hold", which waits until released.
class EchoJSApi final : public BaseJSApi {
 public:
  EchoJSApi() {
    Register("echo", &EchoJSApi::ApiEcho, ChangeSave::kKeepsNothing);
    Register("hold", &EchoJSApi::ApiHold, ChangeSave::kKeepsNothing);
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::atomic<int> holding{0};

 private:
  uint32_t ApiEcho(const BencodedDict& params, BencodedDict& reply, SyncApiActionSource) {
    reply.InsertCopy("value", params.AsEntity());
    return 200;
  }
  uint32_t ApiHold(const BencodedDict&, BencodedDict&, SyncApiActionSource) {
    ++holding;
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return released_; });
    return 200;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
};

class JSSyncApiIDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_ = std::make_shared<EchoJSApi>();
    bridge_ = new JSSyncApiIDispatch(&page_, api_);
  }
  void TearDown() override {
    if (bridge_ != nullptr) {
      bridge_->Detach();
      bridge_->Release();
    }
  }

  // Invokes a member with one script object holding properties.
  HRESULT Member(DISPID id, std::vector<FakeScriptObject::Property> properties,
                 std::string* text = nullptr, uint16_t flags = DISPATCH_METHOD) {
    FakeScriptObject* object = new FakeScriptObject(std::move(properties));
    Variant argument;
    argument.type = kVariantDispatch;
    argument.value.dispatch = object;
    DISPPARAMS params{&argument, nullptr, 1, 0};
    Variant result;
    const HRESULT status =
        bridge_->Invoke(id, IID_NULL, 0, flags, &params, &result, nullptr, nullptr);
    if (text != nullptr) *text = result.type == kVariantText ? result.value.text : "";
    VariantClear(&result);
    VariantClear(&argument);
    return status;
  }
  std::string CallApi(const char* action, const char* params, bool async, int32_t type = 2) {
    std::string text;
    EXPECT_EQ(Member(264,
                     {{"type", FakeScriptObject::Int(type)},
                      {"action", FakeScriptObject::Text(action)},
                      {"params", FakeScriptObject::Text(params)},
                      {"async", FakeScriptObject::Bool(async)}},
                     &text),
              S_OK);
    return text;
  }
  void SetCallback(const char* name) {
    EXPECT_EQ(Member(265, {{"functionname", FakeScriptObject::Text(name)}}), S_OK);
  }
  bool WaitForCalls(size_t count) {
    return WaitFor([&] { return page_.Count() >= count; }, std::chrono::seconds(60));
  }

  RecordingPage page_;
  std::shared_ptr<EchoJSApi> api_;
  JSSyncApiIDispatch* bridge_ = nullptr;
};

TEST_F(JSSyncApiIDispatchTest, MembersAreFoundByExactNameAndWalkedInDeclarationOrder) {
  const char* names[] = {"alert", "Alert", "callapi"};
  DISPID ids[3] = {-5, -5, -5};
  EXPECT_EQ(bridge_->GetIDsOfNames(IID_NULL, names, 3, 0, ids), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[0], 256);
  EXPECT_EQ(ids[1], 0);
  EXPECT_EQ(ids[2], 264);
  std::vector<DISPID> walked;
  DISPID id = DISPID_STARTENUM;
  while (bridge_->GetNextDispID(0, id, &id) == S_OK) walked.push_back(id);
  EXPECT_EQ(walked, (std::vector<DISPID>{256, 257, 270, 258, 259, 261, 260, 262, 263, 264, 265, 266,
                                         267, 268, 269, 271, 272}));
  LogCapture log;
  EXPECT_EQ(bridge_->GetNextDispID(0, 999, &id), S_FALSE);
}

TEST_F(JSSyncApiIDispatchTest, MembersRefuseTheWrongKindOfCallOrArguments) {
  std::string text;
  EXPECT_EQ(Member(263, {}, &text, DISPATCH_METHOD), E_FAIL);       // debugtools
  EXPECT_EQ(Member(261, {}, &text, DISPATCH_METHOD), E_FAIL);       // parameter
  EXPECT_EQ(Member(264, {}, &text, DISPATCH_PROPERTYGET), E_FAIL);  // callapi
  EXPECT_EQ(Member(258, {}, &text), DISP_E_BADPARAMCOUNT);          // closewindow, 1 arg
  EXPECT_EQ(Member(999, {}, &text), -1);
  EXPECT_EQ(Member(262, {{"title", FakeScriptObject::Text("t")},
                         {"message", FakeScriptObject::Text("m")},
                         {"type", FakeScriptObject::Int(7)},
                         {"param", FakeScriptObject::Text("")}}),
            S_OK);
  EXPECT_EQ(Member(264, {{"action", FakeScriptObject::Text("version")}}), DISP_E_BADPARAMCOUNT);
  Variant result;
  DISPPARAMS none;
  ASSERT_EQ(
      bridge_->Invoke(261, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr),
      S_OK);
  EXPECT_STREQ(result.value.text, "start");
  VariantClear(&result);
}

TEST_F(JSSyncApiIDispatchTest, CallParametersComeFromJsonOrAQuery) {
  struct Case {
    int32_t type;
    const char* params;
    const char* value;
  };
  const Case cases[] = {
      {2, R"({"path":"/a"})", R"({"path":"/a"})"},
      {2, R"(["not","an","object"])", R"({})"},
      {0, "path=%2Fa&x=1&x=2", R"({"path":"/a","x":["1","2"]})"},
      {0, "page?path=%2Fa", R"({})"},
  };
  for (const Case& c : cases) {
    const BencEntity reply = JsonToBenc(CallApi("echo", c.params, false, c.type));
    ASSERT_TRUE(reply.IsDict()) << c.params;
    EXPECT_EQ(reply.AsDict().GetInt("status", 0), 200);
    ASSERT_NE(reply.AsDict().Find("value"), nullptr) << c.params;
    EXPECT_EQ(reply.AsDict().Find("value")->ToJson(), c.value) << c.params;
  }
}

// The page's start-up marks reach the usage statistics' start-up times:
// event 0 the page's load, event 1 its first draw, any other none.
TEST_F(JSSyncApiIDispatchTest, PerformanceEventsSetTheStartupTimes) {
  Stat& stat = Stat::Instance();
  stat.ResetEvents();
  EXPECT_EQ(Member(268, {{"event", FakeScriptObject::Int(7)}}), S_OK);
  EXPECT_EQ(stat.GetStartupTimes().uilt, 0);
  EXPECT_EQ(stat.GetStartupTimes().uifdt, 0);
  EXPECT_EQ(Member(268, {{"event", FakeScriptObject::Int(0)}}), S_OK);
  EXPECT_GT(stat.GetStartupTimes().uilt, 0);
  EXPECT_EQ(stat.GetStartupTimes().uifdt, 0);
  EXPECT_EQ(Member(268, {{"event", FakeScriptObject::Int(1)}}), S_OK);
  EXPECT_GT(stat.GetStartupTimes().uifdt, 0);
  EXPECT_EQ(Member(269, {{"ua", FakeScriptObject::Text("Page/1")}}), S_OK);
  EXPECT_EQ(stat.GetStartupTimes().ua, "Page/1");
  // The window and the state load never came: nothing is sent.
  EXPECT_FALSE(stat.GetStartupTimes().sent);
  EXPECT_NE(Member(269, {{"ua", FakeScriptObject::Int(3)}}), S_OK);
  stat.ResetEvents();
}

TEST_F(JSSyncApiIDispatchTest, QueuedCallsNeedTheCallbackFunctionAndAnswerThroughIt) {
  EXPECT_EQ(CallApi("echo", R"({"a":"1"})", true),
            "{\"status\":500,\"error\":\"No callback function\"}");
  SetCallback("onApi");
  const BencEntity answer = JsonToBenc(CallApi("echo", R"({"a":"1"})", true));
  EXPECT_EQ(answer.AsDict().GetInt("status", 0), 200);
  const std::string id = answer.AsDict().GetString("id");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(WaitForCalls(1));
  const RecordingPage::Call call = page_.Calls()[0];
  EXPECT_EQ(call.function, "onApi");
  EXPECT_EQ(call.id, JSSyncApiIDispatch::kAsyncReplyCallback);
  const BencEntity reply = JsonToBenc(call.value);
  EXPECT_EQ(reply.AsDict().GetString("id"), id);
  EXPECT_EQ(reply.AsDict().Find("response")->ToJson(), R"({"status":200,"value":{"a":"1"}})");
}

TEST_F(JSSyncApiIDispatchTest, DeferrableCallbacksWaitForTheFunctionAndOthersAreDropped) {
  EXPECT_TRUE(bridge_->SendCallback(12, "first", true));
  EXPECT_FALSE(bridge_->SendCallback(13, "dropped", false));
  EXPECT_TRUE(bridge_->SendCallback(14, "second", true));
  EXPECT_EQ(page_.Count(), 0u);
  SetCallback("cb");
  const std::vector<RecordingPage::Call> calls = page_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].id, 12);
  EXPECT_EQ(calls[0].value, "first");
  EXPECT_EQ(calls[1].id, 14);
  EXPECT_TRUE(bridge_->SendCallback(15, "now", false));
  EXPECT_EQ(page_.Count(), 3u);
}

TEST_F(JSSyncApiIDispatchTest, AnEmptyCallbackNameStopsTheThreadAndQueuedCallsRunAfterTheNext) {
  SetCallback("first");
  CallApi("hold", "{}", true);
  ASSERT_TRUE(WaitFor([&] { return api_->holding.load() == 1; }, std::chrono::seconds(60)));
  CallApi("echo", R"({"b":"2"})", true);  // waits behind the held batch
  std::thread stopper([&] { SetCallback(""); });
  // The stop clears the function before it joins: nothing of the held batch
  // reaches the page.
  ASSERT_TRUE(
      WaitFor([&] { return CallApi("echo", "{}", true).find("No callback") != std::string::npos; },
              std::chrono::seconds(60)));
  api_->Release();
  stopper.join();
  EXPECT_EQ(page_.Count(), 0u);
  SetCallback("second");
  ASSERT_TRUE(WaitForCalls(1));
  const RecordingPage::Call call = page_.Calls()[0];
  EXPECT_EQ(call.function, "second");
  EXPECT_NE(call.value.find(R"("value":{"b":"2"})"), std::string::npos) << call.value;
}

TEST_F(JSSyncApiIDispatchTest, CallbackSecretsAreHiddenInTheLogButDeliveredWhole) {
  SetCallback("cb");
  LogCapture log(LogCategory::kLocalApi);
  const std::string value = R"({"value":{"folder":"/home/me/docs","secret":"AXYZ1234"}})";
  EXPECT_TRUE(bridge_->SendCallback(22, value, false));
  EXPECT_EQ(page_.Calls().back().value, value);
  ASSERT_TRUE(log.Contains("API: callback id=22"));
  EXPECT_FALSE(log.Contains("AXYZ1234"));
  EXPECT_FALSE(log.Contains("/home/me/docs"));
  EXPECT_TRUE(log.Contains("[secret]"));
}

TEST_F(JSSyncApiIDispatchTest, NothingReachesThePageAfterDetachEvenWithCallsInFlight) {
  SetCallback("cb");
  for (int i = 0; i < 50; ++i) CallApi("echo", R"({"n":"1"})", true);
  std::thread events([&] {
    for (int i = 0; i < 200; ++i) bridge_->SendCallback(3, "{}", true);
  });
  bridge_->Detach();
  page_.Forbid();
  events.join();
  EXPECT_FALSE(bridge_->SendCallback(3, "{}", true));
  EXPECT_EQ(page_.LateCalls(), 0);
  bridge_->Release();
  bridge_ = nullptr;
}

TEST_F(JSSyncApiIDispatchTest, AGoneInterfaceAnswersNoApiHandler) {
  api_.reset();
  EXPECT_EQ(CallApi("version", "{}", false), R"({"error":"No API handler","status":500})");
}

}  // namespace

namespace {

// Bridges over a core manager with a folder whose path has gone.
class JSSyncApiIDispatchCoreTest : public SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    Settings::MarkLoaded();
    UpdateCachedClocks();
    manager_ = SyncManager::Create();
    ASSERT_TRUE(manager_->LoadStateFile());
    ScopedCoreLock lock;
    manager_->ApplyState();
  }
  void TearDown() override {
    {
      ScopedCoreLock lock;
      while (!manager_->GetAllTransfers().empty()) {
        auto* transfer = static_cast<TestTransfer*>(manager_->GetAllTransfers().front());
        transfer->removable = true;
        manager_->RemoveTransfer(transfer, false);
      }
    }
    SyncManager::Destroy();
    SettingsFixture::TearDown();
  }

  SyncManager* manager_ = nullptr;
};

TEST_F(JSSyncApiIDispatchCoreTest, OnlyTheFirstBridgeReplaysTheFoldersErrors) {
  auto* folder = new TestTransfer(BaseTransfer::kSyncFolder, 5, 0);
  folder->folderPath = "/gone/photos";
  {
    ScopedCoreLock lock;
    manager_->RegisterSyncFolder(folder);
    folder->folderState->AddError(std::make_shared<TransferError>(1, SE_FS_NO_FOLDER, ""));
  }
  RecordingPage first;
  RecordingPage second;
  JSSyncApiIDispatch* bridges[] = {new JSSyncApiIDispatch(&first), new JSSyncApiIDispatch(&second)};
  for (JSSyncApiIDispatch* bridge : bridges) {
    bridge->SetUpListener();
    FakeScriptObject* object =
        new FakeScriptObject({{"functionname", FakeScriptObject::Text("cb")}});
    Variant argument;
    argument.type = kVariantDispatch;
    argument.value.dispatch = object;
    DISPPARAMS params{&argument, nullptr, 1, 0};
    EXPECT_EQ(bridge->Invoke(265, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr),
              S_OK);
    VariantClear(&argument);
  }
  const std::vector<RecordingPage::Call> calls = first.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, SyncUIEventCallbackListener::SYNC_CALLBACK_EVENT_SHOW_ERROR);
  EXPECT_NE(calls[0].value.find("/gone/photos"), std::string::npos) << calls[0].value;
  EXPECT_EQ(second.Count(), 0u);
  for (JSSyncApiIDispatch* bridge : bridges) {
    bridge->Detach();
    bridge->Release();
  }
}

}  // namespace
