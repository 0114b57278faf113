#include "net/DiscoverySettings.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/LegacyUpgradeFlag.h"
#include "core/SettingsRecords.h"
#include "core/TransferSettings.h"
#include "logging/DebugOptions.h"
#include "net/LANDiscovery.h"
#include "net/PeersPolicy.h"
#include "net/util/NetworkInterfaces.h"
#include "net/util/SockAddr.h"
#include "support/LogCapture.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"

namespace {

constexpr TRANSPORT kDiscoverySettingsTransports[] = {
    TRANSPORT::PROXY, TRANSPORT::TCP,    TRANSPORT::uTP,        TRANSPORT::uTP2,
    TRANSPORT::uTP3,  TRANSPORT::INPROC, TRANSPORT::PROXY_UTP3,
};

SockAddr DiscoverySettingsAddress(const char* text) {
  bool ok = false;
  const SockAddr address = SockAddr::Parse(text, &ok);
  EXPECT_TRUE(ok) << text;
  return address;
}

// A folder's settings below an agent level below the defaults, with LAN
// connections allowed and both protocols on; the process-wide values are
// put back afterwards.
class DiscoverySettingsTest : public ::testing::Test {
 protected:
  DiscoverySettingsTest() {
    // The debug features are read with every computation.
    DebugOptions::Create();
    TransferSettings::RegisterDefaults(*defaults_);
    CoreSettings().net_allow_lan_connections.store(true);
    CoreSettings().transfer_peers_limit.store(50);
  }
  ~DiscoverySettingsTest() override {
    CoreSettings().net_allow_lan_connections.store(savedAllowLan_);
    CoreSettings().transfer_peers_limit.store(savedPeersLimit_);
    LegacyUpgradeFlag::Set(false);
    NetworkInterfaces::SetProtocolDisabled(SockAddr::kFamilyIPv4, false);
    NetworkInterfaces::SetProtocolDisabled(SockAddr::kFamilyIPv6, false);
  }

  static void SetInt(TransferSettings& node, uint64_t key, int value, bool readOnly = false) {
    BencEntity entity;
    entity.SetInt(value);
    TransferSettings::BaseVal* slot = node.ReserveSlot(key);
    ASSERT_NE(slot, nullptr);
    slot->SetReadOnly(false);
    ASSERT_TRUE(slot->Set(&entity, nullptr));
    slot->SetReadOnly(readOnly);
  }

  // The transports allowed towards address, by a fresh object.
  std::vector<TRANSPORT> Allowed(const SockAddr& address,
                                 std::shared_ptr<PeersPolicy> policy = nullptr) {
    DiscoverySettings settings(folder_, std::move(policy), 3);
    std::vector<TRANSPORT> allowed;
    for (TRANSPORT transport : kDiscoverySettingsTransports) {
      if (settings.IsTransportAllowed(transport, address)) allowed.push_back(transport);
    }
    return allowed;
  }

  const bool savedAllowLan_ = CoreSettings().net_allow_lan_connections.load();
  const int32_t savedPeersLimit_ = CoreSettings().transfer_peers_limit.load();
  std::shared_ptr<TransferSettings> defaults_ = std::make_shared<TransferSettings>(nullptr);
  std::shared_ptr<TransferSettings> agent_ = std::make_shared<TransferSettings>(defaults_);
  std::shared_ptr<TransferSettings> folder_ = std::make_shared<TransferSettings>(agent_);
};

TEST_F(DiscoverySettingsTest, TunnelProtocolsChooseTheTransports) {
  using T = TRANSPORT;
  const std::vector<T> kAllButUtp2 = {T::PROXY, T::TCP, T::uTP, T::uTP3, T::INPROC, T::PROXY_UTP3};
  const struct {
    const char* name;
    const char* protocols;  // null: the default list
    bool enableUtp3;
    bool legacyUpgrade;
    uint32_t features;
    std::vector<T> allowed;
    size_t unsupportedLines;
  } kCases[] = {
      {"empty text", "", true, false, 0, kAllButUtp2, 0},
      {"empty text after a legacy upgrade",
       "",
       true,
       true,
       0,
       {T::PROXY, T::TCP, T::uTP, T::uTP2, T::uTP3, T::INPROC, T::PROXY_UTP3},
       0},
      {"default list", nullptr, true, false, 0, kAllButUtp2, 0},
      {"upper case padded", " TCP ; UTP3 ", true, false, 0, {T::TCP, T::uTP3}, 0},
      {"two empty pieces", "TCP;;", true, false, 0, {T::TCP}, 2},
      {"only unknown names", "udp;sctp", true, false, 0, {}, 2},
      {"uTP3 switched off", nullptr, false, false, 0, {T::PROXY, T::TCP, T::uTP, T::INPROC}, 0},
      {"uTP3 switched off though listed", "utp3;proxy_utp3;tcp", false, false, 0, {T::TCP}, 0},
      {"uTP2 listed without the legacy flag", "utp2;tcp", true, false, 0, {T::TCP}, 0},
      {"features clear proxies, TCP and uTP",
       nullptr,
       true,
       false,
       0x1 | 0x4 | 0x2,
       {T::uTP3, T::INPROC},
       0},
      {"features clear uTP2 and uTP3",
       nullptr,
       true,
       true,
       0x20 | 0x100,
       {T::PROXY, T::TCP, T::uTP, T::INPROC, T::PROXY_UTP3},
       0},
  };
  const SockAddr lan = DiscoverySettingsAddress("10.0.0.5:3000");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LogCapture log(0xFFFFFFFFu, c.features);
    if (c.protocols != nullptr) {
      ASSERT_TRUE(folder_->SetValueFromText(TransferSettings::kTunnelProtocols, c.protocols));
    } else {
      folder_->ResetValue(TransferSettings::kTunnelProtocols, false);
    }
    BencEntity utp3;
    utp3.SetInt(c.enableUtp3 ? 1 : 0);
    ASSERT_TRUE(folder_->SetValue(TransferSettings::kNetEnableUtp3, &utp3, nullptr));
    LegacyUpgradeFlag::Set(c.legacyUpgrade);
    EXPECT_EQ(Allowed(lan), c.allowed);
    size_t unsupported = 0;
    for (const std::string& line : log.Lines()) {
      if (line.find("Unsupported tunnel protocol: ") != std::string::npos) ++unsupported;
    }
    EXPECT_EQ(unsupported, c.unsupportedLines);
  }
}

TEST_F(DiscoverySettingsTest, TheSetIsKeptUntilUpdateTransports) {
  DiscoverySettings settings(folder_, nullptr, 3);
  const SockAddr lan = DiscoverySettingsAddress("10.0.0.5:3000");
  EXPECT_TRUE(settings.IsTransportAllowed(TRANSPORT::uTP, lan));
  ASSERT_TRUE(folder_->SetValueFromText(TransferSettings::kTunnelProtocols, "tcp"));
  EXPECT_TRUE(settings.IsTransportAllowed(TRANSPORT::uTP, lan));
  EXPECT_EQ(settings.UpdateTransports(), DiscoverySettings::TransportBit(TRANSPORT::TCP));
  EXPECT_FALSE(settings.IsTransportAllowed(TRANSPORT::uTP, lan));
  EXPECT_TRUE(settings.IsTransportAllowed(TRANSPORT::TCP, lan));
}

TEST_F(DiscoverySettingsTest, AddressesTheNetworkMayNotUseGetNoTransport) {
  const std::vector<TRANSPORT> kDefault = {TRANSPORT::PROXY,  TRANSPORT::TCP,
                                           TRANSPORT::uTP,    TRANSPORT::uTP3,
                                           TRANSPORT::INPROC, TRANSPORT::PROXY_UTP3};
  const SockAddr v6 = DiscoverySettingsAddress("[2001:db8::1]:3000");
  const SockAddr v4 = DiscoverySettingsAddress("8.8.8.8:3000");
  const SockAddr lan = DiscoverySettingsAddress("192.168.1.20:3000");
  EXPECT_EQ(Allowed(v6), kDefault);

  NetworkInterfaces::SetProtocolDisabled(SockAddr::kFamilyIPv6, true);
  EXPECT_EQ(Allowed(v6), std::vector<TRANSPORT>());
  EXPECT_EQ(Allowed(v4), kDefault);
  NetworkInterfaces::SetProtocolDisabled(SockAddr::kFamilyIPv6, false);

  NetworkInterfaces::SetProtocolDisabled(SockAddr::kFamilyIPv4, true);
  EXPECT_EQ(Allowed(v4), std::vector<TRANSPORT>());
  EXPECT_EQ(Allowed(v6), kDefault);
  NetworkInterfaces::SetProtocolDisabled(SockAddr::kFamilyIPv4, false);

  CoreSettings().net_allow_lan_connections.store(false);
  EXPECT_EQ(Allowed(lan), std::vector<TRANSPORT>());
  EXPECT_EQ(Allowed(v4), kDefault);
}

TEST_F(DiscoverySettingsTest, SetSearchLanRespectsAReadOnlyValue) {
  constexpr uint64_t kKey = TransferSettings::kFolderDefaultsLanDiscoveryMode;
  LogCapture log(0xFFFFFFFFu);
  DiscoverySettings settings(folder_, nullptr, 3);
  EXPECT_TRUE(settings.GetSearchLan());

  // The agent's value is read-only and the folder has none of its own.
  SetInt(*agent_, kKey, 0, true);
  EXPECT_FALSE(settings.GetSearchLan());
  settings.SetSearchLan(true);
  EXPECT_TRUE(
      log.Contains("Settings: \"folder_defaults.lan_discovery_mode\" is RO, has not been changed"));
  EXPECT_FALSE(settings.GetSearchLan());
  EXPECT_FALSE(folder_->Has(kKey));
  EXPECT_EQ(LANDiscovery::Get().GetMode() & 3u, 3u);

  // A writable value of the folder's own changes even so.
  log.Clear();
  SetInt(*folder_, kKey, 0);
  settings.SetSearchLan(true);
  EXPECT_FALSE(log.Contains("is RO"));
  EXPECT_TRUE(settings.GetSearchLan());
  EXPECT_EQ(folder_->GetInt(kKey), 3);
  EXPECT_EQ(agent_->GetInt(kKey), 0);
  settings.SetSearchLan(false);
  EXPECT_EQ(folder_->GetInt(kKey), 0);
  EXPECT_FALSE(settings.GetSearchLan());
}

class DiscoverySettingsRecordingListener : public TransferSettings::CallbackListener {
 public:
  void OnTransferSettingsChanged(uint64_t index, const TransferSettings::BaseVal* newValue,
                                 const TransferSettings::BaseVal* oldValue) override {
    if (index != TransferSettings::kFolderDefaultsLanDiscoveryMode || oldValue == nullptr) return;
    const auto* oldInt = dynamic_cast<const TransferSettings::TypedVal<int>*>(oldValue);
    const auto* newInt = dynamic_cast<const TransferSettings::TypedVal<int>*>(newValue);
    ASSERT_TRUE(oldInt != nullptr && newInt != nullptr);
    changes.push_back({oldInt->GetValue(), newInt->GetValue()});
  }
  std::vector<std::pair<int, int>> changes;
};

TEST_F(DiscoverySettingsTest, SetSearchLanStoresInTheOwnLevelAndTellsItsListeners) {
  DiscoverySettingsRecordingListener listener;
  folder_->AddListener(&listener);
  DiscoverySettings settings(folder_, nullptr, 3);
  settings.SetSearchLan(false);
  settings.SetSearchLan(true);
  folder_->RemoveListener(&listener);
  EXPECT_TRUE(folder_->Has(TransferSettings::kFolderDefaultsLanDiscoveryMode));
  EXPECT_EQ(agent_->GetInt(TransferSettings::kFolderDefaultsLanDiscoveryMode), 3);
  const std::vector<std::pair<int, int>> expected = {{3, 0}, {0, 3}};
  EXPECT_EQ(listener.changes, expected);
  // Debug feature 0x1 turns LAN search off whatever the value.
  LogCapture features(0x80000000u, 0x1);
  EXPECT_FALSE(settings.GetSearchLan());
}

TEST_F(DiscoverySettingsTest, PeersLimitAndPolicy) {
  CoreSettings().transfer_peers_limit.store(7);
  const PeerID listed = PeerID::FromString(std::string(40, 'A'));
  const PeerID other = PeerID::FromString(std::string(40, 'B'));

  DiscoverySettings noPolicy(folder_, nullptr, DiscoverySettings::kUnlimitedAttempts);
  EXPECT_EQ(noPolicy.GetMaxPeers(), 7u);
  EXPECT_EQ(noPolicy.GetConnectionAttempts(), ~uint64_t{0});
  EXPECT_FALSE(noPolicy.IsPeerDisallowed(other));
  EXPECT_FALSE(noPolicy.GetPolicyPeers().has_value());

  auto policy = std::make_shared<PeersPolicy>(nullptr);
  DiscoverySettings settings(folder_, policy, 3);
  EXPECT_FALSE(settings.IsPeerDisallowed(other));
  EXPECT_FALSE(settings.GetPolicyPeers().has_value());
  // Listed for connections only: not disallowed, but no tracker peer.
  ASSERT_TRUE(policy->Set(PeersPolicy::kNetworkPolicyLevel, {{listed, -1}}));
  EXPECT_FALSE(settings.IsPeerDisallowed(listed));
  EXPECT_TRUE(settings.IsPeerDisallowed(other));
  ASSERT_TRUE(settings.GetPolicyPeers().has_value());
  EXPECT_TRUE(settings.GetPolicyPeers()->empty());
}

}  // namespace
