// Changed settings-store values applied to the network layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/ApplySettingsChange.h"
#include "core/RunContext.h"
#include "core/Settings.h"
#include "core/SettingsFixture.h"
#include "core/SyncManager.h"
#include "core/TransferSettings.h"
#include "net/NetQuota.h"
#include "net/NetworkConfig.h"
#include "support/LogCapture.h"
#include "torrent/TorrentSession.h"

namespace {

class ApplySettingsChangeTest : public SettingsFixture {
 protected:
  void Set(const char* key, const char* value) {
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
    const NetworkConfig::Values values = NetworkConfig::Instance().Get();
    EXPECT_EQ(values.firstOutgoingPort, c.expectedFirst);
    EXPECT_EQ(values.lastOutgoingPort, c.expectedLast);
  }
}

TEST_F(ApplySettingsChangeTest, TheBindInterfaceGivesTheBindAddressAndLeavesItsOwnFamilyInUse) {
  struct Case {
    const char* bindInterface;
    uint8_t family;  // of the bind address
    bool ipv4;
    bool ipv6;
    const char* logLine;
  };
  const Case cases[] = {
      {"", SockAddr::kFamilyNone, true, true, nullptr},
      {"lo", SockAddr::kFamilyIPv4, true, false,
       "Network protocol is disabled by bind_interface=lo, interface=127.0.0.1"},
      {"no-such-interface", SockAddr::kFamilyNone, true, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bindInterface);
    Set("bind_interface", c.bindInterface);
    LogCapture capture;
    ApplyNetworkSettings();
    const NetworkConfig::Values values = NetworkConfig::Instance().Get();
    EXPECT_EQ(values.bindAddress.GetFamily(), c.family);
    EXPECT_EQ(values.ipv4Enabled, c.ipv4);
    EXPECT_EQ(values.ipv6Enabled, c.ipv6);
    if (c.logLine != nullptr) {
      EXPECT_TRUE(capture.Contains(c.logLine));
    }
    if (c.family == SockAddr::kFamilyIPv4) {
      EXPECT_EQ(values.bindAddress.GetIPv4(), 0x7f000001u);
    }
    const bool listsLoopback =
        std::any_of(values.interfaces.begin(), values.interfaces.end(), [](const auto& entry) {
          return entry.name == "lo" && entry.address.GetFamily() == SockAddr::kFamilyIPv4 &&
                 entry.address.GetIPv4() == 0x7f000001u;
        });
    EXPECT_TRUE(listsLoopback);
  }
}

TEST_F(ApplySettingsChangeTest, PortMappingAndThePreciseQuotaFollowTheirSettings) {
  TorrentSession::PortMappingOptions& mapping = TorrentSession::GetPortMappingOptions();
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on);
    Set("upnp", on ? "true" : "false");
    Set("net.upnp_tcp_only", on ? "false" : "true");
    ASSERT_TRUE(TransferSettings::Global().SetValueFromText(TransferSettings::kNetRateLimitPrecise,
                                                            on ? "true" : "false"));
    ApplyNetworkSettings();
    EXPECT_EQ(mapping.mappingEnabled.load(), on);
    EXPECT_EQ(mapping.tcpOnly.load(), !on);
    EXPECT_EQ(NetQuota::Instance().IsPreciseMode(), on);
  }
  // While the core manager exists, its own settings node is the agent's.
  SyncManager* manager = SyncManager::Create();
  ASSERT_TRUE(manager->GetRunContext()->settings->SetValueFromText(
      TransferSettings::kNetRateLimitPrecise, "false"));
  ApplyNetworkSettings();
  EXPECT_FALSE(NetQuota::Instance().IsPreciseMode());
  SyncManager::Destroy();
  TransferSettings::Global().ResetValue(TransferSettings::kNetRateLimitPrecise, false);
}

}  // namespace
