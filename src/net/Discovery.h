#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/FolderKey.h"
#include "core/PeerID.h"
#include "core/RemoveNextMtCycle.h"
#include "core/SyncError.h"
#include "logging/Log.h"
#include "net/DataPipe.h"
#include "net/DataPipeError.h"
#include "net/DiscoveryClock.h"
#include "net/DiscoveryLog.h"
#include "net/DiscoverySettings.h"
#include "net/NetworkState.h"
#include "net/PeersPolicy.h"
#include "net/SyncDiscoveryPeerCallback.h"
#include "net/TunnelCheckConnection.h"
#include "util/BencodedDict.h"

class RunContext;

// The last 32-bit word of a peer id: ids are random, so it spreads them.
struct PeerIDLastWordHash {
  size_t operator()(const PeerID& id) const {
    uint32_t word;
    std::memcpy(&word, id.data() + PeerID::kSize - sizeof(word), sizeof(word));
    return word;
  }
};

// The remote peers of one share, the part that does not depend on the
// folder: known peers by id, peers known by an address only, the logs of
// peers that are gone; the incoming handshake's tests, the rejection of a
// peer and the peers' per-second work. Derived (the folder discovery)
// supplies GetKey (own peer id, log tag), SecondsTick and the operations of
// its peers' callback view but IsIncomingPeerAllowed.
//
// Core thread only.
template <typename Traits, typename Derived>
class Discovery : public TunnelCheckConnectionCallback, public DiscoveryPeerCallbackT<Traits> {
 public:
  using Peer = typename Traits::Peer;
  using Tunnel = typename Traits::Tunnel;
  using Check = typename Traits::Check;
  using PeerPtr = CountedPtr<Peer>;
  using PeerTable = std::unordered_map<PeerID, PeerPtr, PeerIDLastWordHash>;
  using UnknownPeers = std::list<PeerPtr>;
  // The logs of peers that went, for the status report, with the order
  // they went in.
  struct GoneLog {
    std::shared_ptr<DiscoveryLog> log;
    uint64_t serial = 0;
  };
  using GoneLogs = std::map<PeerID, GoneLog>;
  // Gone peers whose logs are kept: anyone on the LAN can make peers come
  // and go, so the log of the one gone longest is dropped beyond this many.
  static constexpr size_t kMaxGoneLogs = 64;

  Discovery(std::shared_ptr<RunContext> settingsRef, DiscoverySettings* settings)
      : settingsRef_(std::move(settingsRef)), settings_(settings) {}
  virtual ~Discovery() {
    DropAllPeers();
    unknownPeers_.clear();
    goneLogs_.clear();
  }
  Discovery(const Discovery&) = delete;
  Discovery& operator=(const Discovery&) = delete;

  // The known peer of id; empty when absent. The all-zero id is a
  // programming error (reported), after which the look-up goes on.
  PeerPtr LookUpPeer(const PeerID& id) const {
    if (id.IsEmpty()) ASSERT_FAILED();
    auto found = peers_.find(id);
    return found == peers_.end() ? PeerPtr() : found->second;
  }
  // The best tunnel of the known peer of id; null without one.
  Tunnel* FindPeer(const PeerID& id) const {
    PeerPtr peer = LookUpPeer(id);
    return peer ? peer->GetTunnels().Best() : nullptr;
  }
  // Known and address-only peers.
  size_t PeerCount() const { return peers_.size() + unknownPeers_.size(); }

  // Without a policy, or when it lists id, true; otherwise the pipe is
  // closed and the peer rejected.
  bool IsIncomingPeerAllowed(Check* pipe, const PeerID& id) override {
    const std::shared_ptr<PeersPolicy>& policy = settings_->GetPeersPolicy();
    if (policy == nullptr || policy->IsListed(id)) return true;
    LogDebug(LogCategory::kPeerDiscovery,
             "SD[%R]: Tunnel request from disallowed peer %H, closing %p", &LogTag(), id.data(),
             static_cast<void*>(pipe));
    RejectPeer(id, pipe);
    return false;
  }

  // The tests of an incoming tunnel_connect from id over pipe: the transport
  // must be enabled for the remote address, id must not be the own one, and
  // the policy must list it. A failed test closes the pipe.
  bool CheckIncomingTunnel(Check* pipe, const PeerID& id) {
    const TRANSPORT transport = pipe->GetTransport();
    const SockAddr& remote = Peer::RemoteOf(*pipe);
    if (!settings_->IsTransportAllowed(transport, remote)) {
      std::string text = std::string("Protocol ") + TransportToString(transport) + " is disabled";
      LogDebug(LogCategory::kPeerDiscovery, "SD[%R]: %s", &LogTag(), text.c_str());
      pipe->CloseWithError(
          DataPipeError::WithText(SE_NET_PROTOCOL_DISABLED, "SyncDiscovery", text));
      return false;
    }
    if (id == OwnPeerID()) {
      LogDebug(LogCategory::kPeerDiscovery, "SD[%R]: Remote's peerid equals to our peerid",
               &LogTag());
      RejectPeer(id, pipe);
      return false;
    }
    return this->IsIncomingPeerAllowed(pipe, id);
  }

  // Closes pipe (may be null) with SE_NET_PEER_DISALLOWED; the known peer
  // of id loses its tunnels and addresses but stays in the table.
  void RejectPeer(const PeerID& id, Check* pipe) {
    if (pipe != nullptr) {
      pipe->CloseWithError(DataPipeError(SE_NET_PEER_DISALLOWED));
    }
    auto found = peers_.find(id);
    if (found != peers_.end()) found->second->ClearAddressesAndTunnels(true);
  }

  // The peers' second: their checks, their used-up addresses and the
  // keep-alive of their best tunnels; nothing without network.
  void Tick() {
    if (NetworkState::Get().type == NetworkState::NO_NETWORK) return;
    // A copy: a peer's second may change the tables.
    std::vector<PeerPtr> peers;
    peers.reserve(PeerCount());
    for (const auto& entry : peers_) peers.push_back(entry.second);
    peers.insert(peers.end(), unknownPeers_.begin(), unknownPeers_.end());
    for (const PeerPtr& peer : peers) TickPeer(*peer);
  }

  // Sets the discovery clock and runs Derived's second.
  void TickAt(int64_t seconds) {
    DiscoveryClock::Set(seconds);
    static_cast<Derived*>(this)->SecondsTick();
  }
  static void SnapshotClock() { DiscoveryClock::Snapshot(); }

  // Releases every known peer.
  void DropAllPeers() {
    PeerTable peers;
    peers.swap(peers_);
  }

  // The connection status of every peer (known ones under their Base32 id,
  // address-only ones merged under "unknown_peers", gone ones last).
  void DumpStatus(BencodedDict& out) {
    for (auto& [id, peer] : peers_) {
      BencEntity* dict = out.InsertDict(id.ToBase32());
      peer->GetLog()->Dump(dict->AsDict(), peer->GetTunnels().Best());
      goneLogs_.erase(id);
    }
    if (!unknownPeers_.empty()) {
      BencEntity* dict = out.InsertDict("unknown_peers");
      for (const PeerPtr& peer : unknownPeers_) {
        peer->GetLog()->Dump(dict->AsDict(), peer->GetTunnels().Best());
      }
    }
    for (const auto& [id, gone] : goneLogs_) {
      BencEntity* dict = out.InsertDict(id.ToBase32());
      gone.log->Dump(dict->AsDict(), nullptr);
    }
  }

  const std::shared_ptr<RunContext>& GetSettingsRef() const { return settingsRef_; }
  DiscoverySettings* GetDiscoverySettings() const { return settings_; }
  const PeerTable& GetKnownPeers() const { return peers_; }
  const UnknownPeers& GetUnknownPeers() const { return unknownPeers_; }
  const GoneLogs& GetGoneLogs() const { return goneLogs_; }

 protected:
  void RememberGoneLog(const PeerID& id, std::shared_ptr<DiscoveryLog> log) {
    goneLogs_[id] = GoneLog{std::move(log), ++goneSerial_};
    while (goneLogs_.size() > kMaxGoneLogs) {
      auto oldest = goneLogs_.begin();
      for (auto entry = goneLogs_.begin(); entry != goneLogs_.end(); ++entry) {
        if (entry->second.serial < oldest->second.serial) oldest = entry;
      }
      goneLogs_.erase(oldest);
    }
  }
  const PeerID& OwnPeerID() const {
    return static_cast<const Derived*>(this)->GetKey()->GetPeerIDOrEmpty();
  }
  const ByteVector& LogTag() const {
    return static_cast<const Derived*>(this)->GetKey()->GetLogTag();
  }

  std::shared_ptr<RunContext> settingsRef_;
  PeerTable peers_;
  UnknownPeers unknownPeers_;
  GoneLogs goneLogs_;
  uint64_t goneSerial_ = 0;
  DiscoverySettings* settings_;

 private:
  static void TickPeer(Peer& peer) {
    peer.CheckTunnels();
    peer.RemoveExhaustedAddresses();
    if (Tunnel* best = peer.GetTunnels().Best()) best->ActiveTunnelKeepAliveTimerTick();
  }
};
