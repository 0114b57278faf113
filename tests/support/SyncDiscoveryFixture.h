#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/PeerID.h"
#include "core/RunContext.h"
#include "core/TransferSettings.h"
#include "crypto/Secrets.h"
#include "net/DiscoverySettings.h"
#include "net/PeersPolicy.h"
#include "net/SyncDiscovery.h"
#include "net/SyncDiscoveryStateListener.h"
#include "support/FakeMonotonicSeconds.h"
#include "support/LogCapture.h"
#include "support/TunnelFakes.h"
#include "util/BencEntity.h"

// What a discovery's owner hears, one line per call: "found <short id>
// <address>/<transport> type <n>", "lost <short id>", "error <short id>
// <address>/<transport> <code name>", "best error ...", "ready".
class RecordingDiscoveryOwner : public SyncDiscoveryCallback {
 public:
  void OnPeerFound(const PeerID& id, const std::optional<Scaleout::RemoteClusterID>& cluster,
                   const SockAddr& address, TRANSPORT transport, PeerVersion version,
                   const ByteVector& bytes, TunnelConnection* tunnel, SyncPeerType type,
                   bool connectionPort) override;
  void OnPeerLost(const PeerID& id) override;
  void OnConnectionError(const PeerID& id, const SockAddr& address, TRANSPORT transport,
                         SYNC_ERROR code, const std::string& text) override;
  void OnBestTunnelError(const PeerID& id, const SockAddr& address, TRANSPORT transport,
                         SYNC_ERROR code, const std::string& text) override;
  bool OnTunnelSocketAcceptedNT(const PeerID& id, PeerVersion version, TunnelledSocket* socket,
                                TunnelCommand command) override;
  void OnTunnelReady(TunnelConnection* tunnel) override;

  static std::string Short(const PeerID& id);

  std::vector<std::string> events;
};

// The folder state as the discovery tells it about trackers: "clear",
// "status", "peers <count>"; hook runs after each call.
class RecordingStateListener : public SyncDiscoveryStateListener {
 public:
  void ClearTrackerErrors() override;
  void OnTrackerStatus(const TrackerAddress& tracker, const TrackerErrors& errors) override;
  void OnTrackerPeers(const TrackerAddress& tracker, uint64_t count) override;

  std::vector<std::string> events;
  std::function<void()> hook;
};

// A share's discovery over a hand-driven network: a folder settings level
// (read by the discovery settings and the discovery's run context alike),
// the core clock and the discovery clock held by the test, the LAN allowed
// and a log capture of the discovery category. Incoming tunnel checks are
// made on wires whose far end the test plays.
class SyncDiscoveryFixture : public ::testing::Test {
 protected:
  SyncDiscoveryFixture();
  ~SyncDiscoveryFixture() override;

  // A discovery of key_ (own id own_) owned by owner_; the settings and the
  // policy are made first when missing.
  std::shared_ptr<SyncDiscovery> Start(
      const std::optional<SyncDiscovery::ClusterConfig>& cluster = std::nullopt,
      bool listenInproc = false);
  // Discovery settings with a policy from now on (made on first use).
  PeersPolicy& Policy();
  // The discovery settings over folder_ (and the policy, when made).
  DiscoverySettings* Settings();

  // The folder level's own value of key.
  void SetValue(uint64_t key, const BencEntity& value);
  void SetInt(uint64_t key, int value);
  void SetBool(uint64_t key, bool value);
  void SetText(uint64_t key, const char* text);

  // An accepted check from remote over transport, registered and connected,
  // its chain carrying key_'s share id; wire_ is its bottom.
  TunnelCheckConnection* Incoming(const SockAddr& remote, TRANSPORT transport = TRANSPORT::TCP);
  // Feeds one framed dictionary to wire_ and settles.
  void Feed(const BencEntity& dictionary);
  // The same without settling: the test steps the network itself.
  void FeedUnsettled(const BencEntity& dictionary);
  // The frames wire_ received since the last call, each decoded by python3.
  std::vector<std::string> SentFrames();
  // A tunnel_connect from id with the given "v" (none when null) and "a".
  static BencEntity Connect(const PeerID& id, const char* version, const SockAddr& called);
  // Runs the core thread's removals and the network until quiet.
  void Settle();

  // Another key of key_'s share, with own id id.
  std::shared_ptr<FolderKey> SameShareKey(const PeerID& id) const;

  static SockAddr Address(const char* text);
  // An agent id whose last byte is last.
  static PeerID Peer(uint8_t last);

  const bool savedAllowLan_;
  const int32_t savedPeersLimit_;
  FakeMonotonicSeconds clock_;
  HandDrivenNetwork network_;
  LogCapture log_;
  std::shared_ptr<RunContext> run_ = std::make_shared<RunContext>();
  std::shared_ptr<TransferSettings> folder_;
  std::shared_ptr<PeersPolicy> policy_;
  std::unique_ptr<DiscoverySettings> settings_;
  RecordingDiscoveryOwner owner_;
  const PeerID own_ = Peer(0x01);
  const Secrets::String secret_;
  std::shared_ptr<FolderKey> key_;
  SockAddr local_ = Address("10.0.0.1:3000");
  WireEnd* wire_ = nullptr;
};
