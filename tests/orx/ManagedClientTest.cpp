#include "orx/ManagedClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/FolderConfig.h"
#include "core/RunContext.h"
#include "core/SyncError.h"
#include "core/TransferSettings.h"
#include "net/DataPipe.h"
#include "net/DataPipeError.h"
#include "net/Transport.h"
#include "net/http/HttpClientConnection.h"
#include "net/http/HttpRequest.h"
#include "orx/HistoryReporter.h"
#include "support/TcpTestChain.h"
#include "support/WaitFor.h"
#include "util/BencodedDict.h"

namespace {

TEST(ManagedClientTest, ServerAddressesTakeTheirNormalForm) {
  struct Case {
    const char* text;
    const char* normal;
  };
  const Case cases[] = {
      {"", ""},
      {"10.0.0.1", "10.0.0.1:8444"},
      {"10.0.0.1:9000", "10.0.0.1:9000"},
      {"10.0.0.1:0", "10.0.0.1:8444"},
      {"::1", "[::1]:8444"},
      {"[::1]", "[::1]:8444"},
      {"[2001:db8::5]:9000", "[2001:db8::5]:9000"},
      {"console.example", "console.example:8444"},
      {"console.example:9000", "console.example:9000"},
      {"console.example:0", "console.example:8444"},
      // No port after the last colon: the whole text is the host.
      {"console.example:http", "console.example:http:8444"},
      {"console.example:70000", "console.example:70000:8444"},
      {"10.0.0.256", "10.0.0.256:8444"},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(NormalizeServerAddress(test.text), test.normal) << test.text;
  }
}

TEST(ManagedClientTest, TheCommandLineAddressIsKeptNormalisedOrCleared) {
  ManagedClient::SetCommandLineAddress("console.example");
  EXPECT_EQ(ManagedClient::GetCommandLineAddress(), "console.example:8444");
  ManagedClient::SetCommandLineAddress("");
  EXPECT_EQ(ManagedClient::GetCommandLineAddress(), "");
  ManagedClient::SetCommandLineAddress("10.1.2.3:1");
  ManagedClient::SetCommandLineAddress(nullptr);
  EXPECT_EQ(ManagedClient::GetCommandLineAddress(), "");
}

}  // namespace

namespace {

// The run context of an agent: its settings an agent-level node below the
// registered defaults.
std::shared_ptr<RunContext> AgentRunContext() {
  auto context = std::make_shared<RunContext>();
  context->settings = std::make_shared<TransferSettings>(context->settings.Get());
  return context;
}

// A client that was never initialised: no connection, no core manager.
class ManagedClientObjectTest : public ::testing::Test {
 protected:
  std::shared_ptr<RunContext> context_ = AgentRunContext();
  std::shared_ptr<ManagedClient> client_ = std::make_shared<ManagedClient>(context_);
};

class HistoryRecords : public HistoryEventHandler {
 public:
  void OnHistoryEvent(const HistoryEventPtr& event, uint64_t) override {
    events.push_back(*event);
  }
  std::vector<HistoryEvent> events;
};

TEST_F(ManagedClientObjectTest, APolicyResultIsRecordedWithItsDataInTheWrittenOrder) {
  HistoryRecords records;
  HistoryReporter::Instance().AddHandler(&records);
  client_->ReportPolicyResult(7, ManagedClient::APPLY_DONE | ManagedClient::APPLY_NETWORK_CHANGED);
  client_->ReportPolicyResult(8, ManagedClient::APPLY_FAILED | ManagedClient::APPLY_DONE);
  // A result that comes later is not recorded now.
  client_->ReportPolicyResult(9, ManagedClient::APPLY_REPORT_LATER);
  HistoryReporter::Instance().RemoveHandler(&records);
  ASSERT_EQ(records.events.size(), 2u);
  const HistoryEvent& first = records.events[0];
  EXPECT_EQ(first.message, "Apply policy");
  EXPECT_EQ(first.source, "App");
  EXPECT_EQ(first.type, 3);
  EXPECT_EQ(first.level, 4);
  EXPECT_EQ(first.code, 1u);
  EXPECT_EQ(std::string(first.data.begin(), first.data.end()),
            R"({"policy_id":7,"success":true,"status":6})");
  EXPECT_EQ(std::string(records.events[1].data.begin(), records.events[1].data.end()),
            R"({"policy_id":8,"success":false,"status":3})");
  // Only a success advances the applied id.
  EXPECT_EQ(client_->GetPolicyId(), 7);
}

TEST_F(ManagedClientObjectTest, AConfirmedSendWithoutALinkFailsAtOnceAndWaitsForNothing) {
  int failures = 0;
  int confirms = 0;
  const std::string id = client_->SendMessageWithConfirmation(
      R"({"m":"event"})", [&](const BencodedDict*) { ++confirms; }, [&] { ++failures; });
  EXPECT_TRUE(id.empty());
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(confirms, 0);
  EXPECT_EQ(client_->PendingConfirmationCount(), 0u);
}

// The events sender reaches the client while it lives (here: no link, so
// the failure callback at once) and, once it is gone, calls nothing.
TEST_F(ManagedClientObjectTest, TheEventsSenderCallsNothingOnceTheClientIsGone) {
  const MCEventHandler::Sender sender = client_->GetEventsSenderFunc();
  int replies = 0;
  int failures = 0;
  const auto send = [&] {
    sender(R"({"m":"events"})", [&](const BencodedDict*) { ++replies; }, [&] { ++failures; });
  };
  send();
  EXPECT_EQ(failures, 1);
  client_.reset();
  send();
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(replies, 0);
}

// Without a live console link no relay connection is opened, and with the
// relay setting on (its default) an upload then gets no connection at all.
TEST_F(ManagedClientObjectTest, WithoutALiveLinkNoRelayedUploadConnectionIsMade) {
  EXPECT_EQ(client_->OpenEventsSocketDirect("token"), nullptr);
  int calls = 0;
  EXPECT_EQ(ManagedClient::OpenEventsConnection(
                HttpRequest(HttpRequestType::POST, "https://127.0.0.1:9/up"),
                [&](HttpClientConnection*) { ++calls; }, "token", *context_->settings),
            nullptr);
  EXPECT_EQ(calls, 0);
}

TEST_F(ManagedClientObjectTest, OnlyTheConfiguredAddressIsDialledUntilTheFifthCycle) {
  SyncConfig::ORX section;
  section.host = "127.0.0.1:9";
  client_->SetServerAddress(section);
  const ManagedClient::TargetSet early = client_->BuildTargets(3);
  ASSERT_EQ(early.size(), 1u);
  EXPECT_EQ(early.begin()->address.HostString(), "127.0.0.1:9");
  EXPECT_EQ(early.begin()->transport, TRANSPORT::TCP);
  EXPECT_FALSE(early.begin()->recovery);

  const ManagedClient::TargetSet recovery = client_->BuildTargets(4);
  std::vector<std::string> shown;
  for (const ManagedClient::ConnectionTarget& target : recovery) {
    shown.push_back(target.address.HostString() + "/" + TransportToString(target.transport) +
                    (target.recovery ? " (recovery)" : ""));
  }
  // Relayed targets first; the TCP target to the configured address stays
  // unmarked.
  EXPECT_EQ(shown, (std::vector<std::string>{"127.0.0.1:9/PROXY (recovery)", "127.0.0.1:9/TCP"}));
}

TEST_F(ManagedClientObjectTest, APingIntervalOfNothingOrLessKeepsTheCurrentOne) {
  struct Case {
    const char* settings;
    uint32_t interval;
  };
  const Case cases[] = {
      {R"({})", 300},
      {R"({"ping_interval":0})", 300},
      {R"({"ping_interval":-5})", 300},
      {R"({"ping_interval":10})", 10},
      {R"({})", 10},
  };
  for (const Case& test : cases) {
    const BencEntity settings = BencodedDict::FromJson(test.settings);
    EXPECT_EQ(client_->ProcessConnectivitySettings(settings.AsDict(), 1, 0),
              ManagedClient::APPLY_DONE);
    EXPECT_EQ(client_->GetPingInterval(), test.interval) << test.settings;
  }
}

// The console's trackers and relays become every folder's default
// configuration, its relays the link's recovery targets; the same settings
// again change nothing, and all three services empty remove the default.
TEST_F(ManagedClientObjectTest, ConnectivityServicesBecomeTheFoldersDefaultsAndRecoveryRelays) {
  FolderConfig::ClearAll();
  SyncConfig::ORX section;
  section.host = "10.0.0.9:8444";
  client_->SetServerAddress(section);
  const auto apply = [&](const char* json) {
    const BencEntity settings = BencodedDict::FromJson(json);
    return client_->ProcessConnectivitySettings(settings.AsDict(), 1, 0);
  };
  const char* pushed = R"({"trackers":"10.0.0.1:3000,10.0.0.2:3000;10.0.0.3:3000",)"
                       R"("relays":"{MANAGEMENT_HOST}:3001;10.0.0.9:3001,10.0.0.4:3001"})";
  EXPECT_EQ(apply(pushed), ManagedClient::APPLY_DONE);
  const std::shared_ptr<FolderConfig> installed = FolderConfig::Get("any.host");
  ASSERT_EQ(installed, client_->GetConnectivityConfig());
  EXPECT_EQ(installed->GetSource(), FolderConfig::kSourceConsole);
  EXPECT_EQ(installed->GetRefreshInterval(), 0);
  std::vector<size_t> trackerGroups;
  for (const ServerAddressList::Group& group : installed->GetTrackers().GetGroups()) {
    trackerGroups.push_back(group.addresses.size());
  }
  EXPECT_EQ(trackerGroups, (std::vector<size_t>{2, 1}));
  EXPECT_EQ(installed->GetRelays().GetGroups().size(), 2u);

  // A relay that two groups list is one recovery attempt.
  std::vector<std::string> shown;
  for (const ManagedClient::ConnectionTarget& target : client_->BuildTargets(4)) {
    shown.push_back(target.address.HostString() + "/" + TransportToString(target.transport) +
                    (target.recovery ? " (recovery)" : ""));
  }
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "10.0.0.4:3001/PROXY (recovery)", "10.0.0.9:3001/PROXY (recovery)",
                       "10.0.0.9:8444/PROXY (recovery)", "10.0.0.9:8444/TCP"}));

  EXPECT_EQ(apply(pushed), ManagedClient::APPLY_DONE);
  EXPECT_EQ(FolderConfig::Get("any.host"), installed);
  EXPECT_EQ(apply(R"({"ping_interval":10})"), ManagedClient::APPLY_NETWORK_CHANGED);
  EXPECT_EQ(client_->GetConnectivityConfig(), nullptr);
  EXPECT_NE(FolderConfig::Get("any.host"), installed);
  EXPECT_EQ(apply(R"({})"), ManagedClient::APPLY_DONE);

  // The configuration file's servers stand: the console neither replaces
  // nor removes them.
  auto file = std::make_shared<FolderConfig>(FolderConfig::kSourceFile);
  file->SetLists({{ConfigAddress("10.0.0.7:3000")}}, {}, {});
  ASSERT_TRUE(FolderConfig::SetDefault(file));
  EXPECT_EQ(apply(pushed), ManagedClient::APPLY_DONE);
  EXPECT_EQ(FolderConfig::Get("any.host"), file);
  EXPECT_EQ(apply(R"({})"), ManagedClient::APPLY_DONE);
  EXPECT_EQ(FolderConfig::Get("any.host"), file);
  FolderConfig::ClearAll();
}

// A tunnel the relay server hands over, as the client sees it: deleted
// once the client lets go of it.
class HandedTunnel final : public DataPipe {
 public:
  HandedTunnel(ConnectionPool* pool, std::atomic<bool>* gone) : DataPipe(pool), gone_(gone) {}
  ~HandedTunnel() override { gone_->store(true); }

 private:
  std::atomic<bool>* gone_;
};

// A hand-over that comes while the client waits for no console is kept,
// tried again at each tick (not on every pass of the core loop) and kept
// still; a newer one replaces it, the client's stop lets go of it, and a
// stopped client or a tunnel that already failed lets go at once.
TEST_F(ManagedClientObjectTest, ASocksHandOverWaitsForTheNextTickAndIsReleasedWhenNotTaken) {
  TcpTestPool pool;
  pool.StartThreads();
  std::atomic<bool> firstGone{false};
  std::atomic<bool> secondGone{false};
  std::atomic<bool> failedGone{false};
  std::atomic<bool> lateGone{false};
  auto* first = new HandedTunnel(&pool, &firstGone);
  client_->ConnectVia(first);
  client_->RetryHeldHandOver();
  auto* second = new HandedTunnel(&pool, &secondGone);
  client_->ConnectVia(second);
  EXPECT_TRUE(WaitFor([&] { return firstGone.load(); }));
  client_->RetryHeldHandOver();
  auto* failed = new HandedTunnel(&pool, &failedGone);
  failed->DataPipeRaiseErrorMT(DataPipeError(SE_NET_STREAM_ERROR));
  ASSERT_TRUE(WaitFor([&] { return failed->GetState() == DataPipe::kError; }));
  client_->ConnectVia(failed);
  EXPECT_TRUE(WaitFor([&] { return failedGone.load(); }));
  EXPECT_FALSE(secondGone.load());

  client_->Stop();
  EXPECT_TRUE(WaitFor([&] { return secondGone.load(); }));
  client_->ConnectVia(new HandedTunnel(&pool, &lateGone));
  EXPECT_TRUE(WaitFor([&] { return lateGone.load(); }));
  EXPECT_TRUE(WaitFor([&] { return pool.PipeCount() == 0; }));
}

TEST_F(ManagedClientObjectTest, TheMacroTakesTheHostOfTheConsoleAddress) {
  SyncConfig::ORX section;
  section.host = "[::1]:8444";
  client_->SetServerAddress(section);
  EXPECT_EQ(client_->ExpandManagementHost("https://{MANAGEMENT_HOST}:8445/events"),
            "https://[::1]:8445/events");
  EXPECT_EQ(client_->ExpandManagementHost("https://plain/"), "https://plain/");
}

}  // namespace

namespace {

TEST_F(ManagedClientObjectTest, AdvancedSettingsSetWhatTheyNameAndResetWhatTheyLeaveOut) {
  TransferSettings& settings = *context_->settings;
  const BencEntity first =
      BencodedDict::FromJson(R"({"agent_status_update_interval":17,"mc_restricted_access":true})");
  client_->ApplyAdvancedSettings(first.AsDict());
  EXPECT_TRUE(settings.Has(TransferSettings::kAgentStatusUpdateInterval));
  EXPECT_EQ(settings.GetInt(TransferSettings::kAgentStatusUpdateInterval), 17);
  // The two keys a policy cannot set as typed settings stay as they were.
  EXPECT_FALSE(settings.Has(TransferSettings::kMcRestrictedAccess));

  // Left out next time: back to the default.
  const BencEntity second = BencodedDict::FromJson(R"({"agent_stats_update_interval":"x"})");
  client_->ApplyAdvancedSettings(second.AsDict());
  EXPECT_FALSE(settings.Has(TransferSettings::kAgentStatusUpdateInterval));
  EXPECT_EQ(settings.GetInt(TransferSettings::kAgentStatusUpdateInterval), 5);
  EXPECT_FALSE(settings.Has(TransferSettings::kAgentStatsUpdateInterval));
}

}  // namespace
