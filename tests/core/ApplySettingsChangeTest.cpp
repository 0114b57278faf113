// Changed settings-store values applied to the network layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "core/ApplySettingsChange.h"
#include "core/MainLoopCommand.h"
#include "core/RunContext.h"
#include "core/Settings.h"
#include "core/SettingsFixture.h"
#include "core/SyncManager.h"
#include "core/TransferSettings.h"
#include "logging/LogCategory.h"
#include "net/NetQuota.h"
#include "net/NetworkConfig.h"
#include "net/NetworkState.h"
#include "net/util/NetworkInterfaces.h"
#include "support/LogCapture.h"
#include "support/RunningMessageThread.h"
#include "support/WaitFor.h"
#include "torrent/TorrentSession.h"

namespace {

// Set only stores text in the settings; the network layer sees it once ApplyNetworkSettings or
// ApplySettingsChange runs, so each case sets its values first and then applies them.
class ApplySettingsChangeTest : public SettingsFixture {
 protected:
  void Set(const char* key, const char* value) {
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(Settings::SetValue(Id(key), value)) << key << "=" << value;
  }
};

TEST_F(ApplySettingsChangeTest, TheOutgoingPortRangeHasNoUpperBoundBelowItsFirstPort) {
  struct Case {
    const char* first;
    const char* last;
    uint16_t expectedFirst;
    uint16_t expectedLast;
  };
  // A last port below the first is replaced by 0, as with 3000 and 2000, while an equal one is
  // kept as a range of one port. With a first port of 0 the last is passed on unchanged.
  const Case cases[] = {
      {"3000", "2000", 3000, 0},
      {"3000", "4000", 3000, 4000},
      {"3000", "3000", 3000, 3000},
      {"0", "5000", 0, 5000},
      {"0", "0", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + "-" + c.last);
    Set("net.outgoing_port", c.first);
    Set("net.outgoing_max_port", c.last);
    ApplyNetworkSettings();
    const NetworkConfiguration::Values values = NetworkConfiguration::Instance().Get();
    EXPECT_EQ(values.firstOutgoingPort, c.expectedFirst);
    EXPECT_EQ(values.lastOutgoingPort, c.expectedLast);
  }
}

TEST_F(ApplySettingsChangeTest,
       TheBindInterfaceGivesTheBindAddressAndSwitchesFamiliesOnlyWhenUsedAlone) {
  struct Case {
    const char* bindInterface;
    const char* onlyBindInterface;
    const char* disableIPv6;
    uint8_t family;  // of the bind address
    bool ipv4;
    bool ipv6;
    const char* logLine;
  };
  // With lo used alone, its bind address is IPv4, so IPv6 goes off although net.disable_ipv6 is
  // false. An unknown interface used alone gives no address and turns both families off. A null
  // logLine means the log is not checked.
  const Case cases[] = {
      // net.disable_ipv6 is on by default.
      {"", "false", "true", SockAddr::kFamilyNone, true, false, nullptr},
      {"", "false", "false", SockAddr::kFamilyNone, true, true, nullptr},
      {"lo", "false", "false", SockAddr::kFamilyIPv4, true, true, nullptr},
      {"lo", "true", "false", SockAddr::kFamilyIPv4, true, false,
       "Network protocol is disabled by bind_interface=lo, interface=127.0.0.1"},
      {"no-such-interface", "true", "false", SockAddr::kFamilyNone, false, false,
       "Network protocol is disabled by bind_interface=no-such-interface"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.bindInterface) + " " + c.onlyBindInterface + " " + c.disableIPv6);
    Set("bind_interface", c.bindInterface);
    Set("use_only_bind_interface", c.onlyBindInterface);
    Set("net.disable_ipv6", c.disableIPv6);
    LogCapture capture(LogCategory::kNetwork | LogCategory::kDetail28);
    ApplyNetworkSettings();
    const NetworkConfiguration::Values values = NetworkConfiguration::Instance().Get();
    EXPECT_EQ(values.bindAddress.GetFamily(), c.family);
    EXPECT_EQ(values.ipv4Enabled, c.ipv4);
    EXPECT_EQ(values.ipv6Enabled, c.ipv6);
    // The interface code keeps its own answer about disabled families, which has to agree with the
    // configuration.
    EXPECT_EQ(NetworkInterfaces::IsProtocolDisabled(SockAddr::kFamilyIPv6), !c.ipv6);
    if (c.logLine != nullptr) {
      EXPECT_TRUE(capture.Contains(c.logLine));
    }
    if (c.family == SockAddr::kFamilyIPv4) {
      EXPECT_EQ(values.bindAddress.GetIPv4(), 0x7f000001u);
    }
    // The interface list is filled in every case, also when bind_interface is empty or names
    // nothing that exists.
    const auto loopback = values.interfaces.find("lo");
    ASSERT_NE(loopback, values.interfaces.end());
    EXPECT_EQ(loopback->second.addresses.count({SockAddr(0x7f000001u, 0), SockAddr()}), 1u);
  }
}

TEST_F(ApplySettingsChangeTest, PortMappingAndThePreciseQuotaFollowTheirSettings) {
  TorrentSession::Settings& mapping = TorrentSession::GetSettings();
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on);
    Set("upnp", on ? "true" : "false");
    // Set to the opposite of upnp, so that two settings mixed up with each other would show.
    Set("net.upnp_tcp_only", on ? "false" : "true");
    ASSERT_TRUE(TransferSettings::Global().SetValueFromText(TransferSettings::kNetRateLimitPrecise,
                                                            on ? "true" : "false"));
    ApplyNetworkSettings();
    EXPECT_EQ(mapping.useUpnp.load(), on);
    EXPECT_EQ(mapping.upnpTcpOnly.load(), !on);
    EXPECT_EQ(NetQuota::Instance().IsPreciseMode(), on);
  }
  // While the core manager exists, its own settings node is the agent's.
  SyncManager* manager = SyncManager::Create();
  // The loop ended with the global value at true, so precise mode can only go off below if the
  // manager's own settings are the ones read.
  ASSERT_TRUE(manager->GetRunContext()->settings->SetValueFromText(
      TransferSettings::kNetRateLimitPrecise, "false"));
  ApplyNetworkSettings();
  EXPECT_FALSE(NetQuota::Instance().IsPreciseMode());
  SyncManager::Destroy();
  // The global settings outlast this test, so the value set in the loop is taken back.
  TransferSettings::Global().ResetValue(TransferSettings::kNetRateLimitPrecise, false);
}

// The main loop's commands, as a poster records them.
std::vector<uint32_t>& PostedCommands() {
  // RecordCommand is handed over as a plain function and ignores its pointer argument, so the list
  // it fills has to be static. It keeps its content between tests; clear it before use.
  static std::vector<uint32_t> commands;
  return commands;
}

bool RecordCommand(uint32_t command, void*) {
  PostedCommands().push_back(command);
  return true;
}

// A reload is recognised by this log line, written when the change is posted, so the test need not
// wait for the change to be carried out.
constexpr const char* kPosted = "Posting message to change network to WIRED_NETWORK";

TEST_F(ApplySettingsChangeTest, TheNetworkIsReloadedWhenTheListenAddressOrPortChangesOrOnDemand) {
  Set("bind_port", "4000");
  Set("bind_interface", "");
  struct Case {
    const char* bindPort;
    const char* bindInterface;
    bool force;
    bool posted;
  };
  // Each row is compared with a session listening on any address at port 4000. The first row
  // matches that and posts nothing, the second posts only because it is forced, and the others
  // differ in port or address; port 0 counts as a different port too.
  const Case cases[] = {
      {"4000", "", false, false},  // as the session listens
      {"4000", "", true, true},    {"5000", "", false, true}, {"0", "", false, true},
      {"4000", "lo", false, true},  // an address of its own instead of any address
  };
  TorrentSession::SetListenAddress(SockAddr(0u, 0), 4000);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.bindPort) + " " + c.bindInterface + (c.force ? " forced" : ""));
    Set("bind_port", c.bindPort);
    Set("bind_interface", c.bindInterface);
    // Made anew for each row, so a line logged by an earlier row cannot satisfy this one.
    LogCapture capture(0x80000001);
    ApplySettingsChange(c.force, false);
    EXPECT_EQ(capture.Contains(kPosted), c.posted);
  }
  // A session that does not listen has nothing to move.
  TorrentSession::SetListenAddress(SockAddr(), 0);
  LogCapture capture(0x80000001);
  ApplySettingsChange(false, false);
  EXPECT_FALSE(capture.Contains(kPosted));
}

TEST_F(ApplySettingsChangeTest, ThePostedChangeRunsOnTheCoreThreadAndLeavesTheRecordWired) {
  RunningMessageThread thread;
  LogCapture capture(0x80000001);
  NetworkState::PostNetworkChanged(NetworkState::WIFI_NETWORK);
  // The change is handled on another thread, so the log line has to be waited for.
  EXPECT_TRUE(WaitFor([&capture] {
    return capture.Contains("Got network change event (suggested type: WIFI_NETWORK)");
  }));
  // The suggested type reaches the log, but the recorded state is the wired one with an empty
  // name.
  EXPECT_EQ(NetworkState::Get().type, NetworkState::WIRED_NETWORK);
  EXPECT_EQ(NetworkState::Get().name, "");
}

TEST_F(ApplySettingsChangeTest, TheMainLoopIsToldOnlyWhenAsked) {
  SetMainLoopPoster(RecordCommand);
  PostedCommands().clear();
  ApplySettingsChange(false, false);
  EXPECT_TRUE(PostedCommands().empty());
  // The second argument alone decides whether the main loop hears of it: the same unforced call
  // with false posted nothing, and this one posts exactly one command.
  ApplySettingsChange(false, true);
  EXPECT_EQ(PostedCommands(), std::vector<uint32_t>{kMainLoopSettingsApplied});
  // Takes the recorder out again, so that later commands do not end up in the list.
  SetMainLoopPoster(nullptr);
}

}  // namespace
