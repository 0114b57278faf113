#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/PeerID.h"
#include "net/Transport.h"

class PeersPolicy;
class SockAddr;
class TransferSettings;

// What a share's discovery asks of its settings: the tunnel transports it may
// use and towards which addresses, how many tunnel checks an address gets per
// transport, the LAN search switch, the peers limit and the peers policy.
// Every read walks the owner's settings chain. The owner (a transfer, the
// speed test, a cluster) makes it before its discovery, keeps it for the
// discovery's life and replaces it when it rebuilds it.
//
// Core thread only.
class DiscoverySettings {
 public:
  static constexpr uint64_t kUnlimitedAttempts = ~uint64_t{0};

  // policy may be empty. connectionAttempts: 3 for a transfer or the speed
  // test, kUnlimitedAttempts for a cluster's own discovery.
  DiscoverySettings(std::shared_ptr<TransferSettings> settings, std::shared_ptr<PeersPolicy> policy,
                    uint64_t connectionAttempts);
  virtual ~DiscoverySettings();
  DiscoverySettings(const DiscoverySettings&) = delete;
  DiscoverySettings& operator=(const DiscoverySettings&) = delete;

  // The network may use the address (Net::CanUseAddress) and the transport is
  // enabled; the enabled set is computed on the first call.
  virtual bool IsTransportAllowed(TRANSPORT transport, const SockAddr& address);
  // Recomputes the enabled set (bit n = TRANSPORT n) from tunnel_protocols,
  // the debug features, the legacy-upgrade flag (uTP2) and net.enable_utp3,
  // and returns it. The owner calls it when one of those settings changes.
  uint64_t UpdateTransports();

  // folder_defaults.lan_discovery_mode is not 0 (and debug feature 0x1 off).
  bool GetSearchLan() const;
  // Stores mode 3 or 0 in the owner's own level, unless the value in force
  // is read-only, and tells the LAN discovery either way.
  void SetSearchLan(bool on) { StoreSearchLan(*settings_, on); }
  // The same on an owner's settings chain whose discovery settings are not
  // made yet: the discovery made later reads the stored mode.
  static void StoreSearchLan(TransferSettings& settings, bool on);

  // transfer_peers_limit of the settings store.
  uint32_t GetMaxPeers() const;
  // The policy does not list the id; false without a policy.
  bool IsPeerDisallowed(const PeerID& id) const;
  // Absent without a policy or while it has no level; else its peers of
  // priority 0 or more.
  std::optional<std::vector<PeerID>> GetPolicyPeers() const;

  const std::shared_ptr<TransferSettings>& GetSettings() const { return settings_; }
  const std::shared_ptr<PeersPolicy>& GetPeersPolicy() const { return policy_; }
  uint64_t GetConnectionAttempts() const { return connectionAttempts_; }

  static constexpr uint64_t TransportBit(TRANSPORT transport) {
    return uint64_t{1} << static_cast<uint32_t>(transport);
  }

 private:
  const std::shared_ptr<TransferSettings> settings_;
  const std::shared_ptr<PeersPolicy> policy_;
  const uint64_t connectionAttempts_;
  uint64_t enabledTransports_ = 0;
  bool enabledTransportsComputed_ = false;
};
