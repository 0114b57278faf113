#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/PeerID.h"
#include "logging/LogThrottle.h"
#include "net/AgentTunnelTraits.h"
#include "net/Discovery.h"
#include "net/DiscoveryPeer.h"
#include "net/SyncDiscoveryCallback.h"
#include "net/SyncDiscoveryStateListener.h"
#include "net/TrackerAddress.h"
#include "net/TrackerMessageListener.h"
#include "net/TunnelCheckGate.h"
#include "net/TunnelPacketHeader.h"
#include "net/util/PartyAddress.h"
#include "scale/RemoteClusterID.h"
#include "util/ByteVector.h"

class BencEntity;
class BencodedDict;
class DataPipe;
struct DataPipeError;
class FolderConfig;
class FolderKey;
class RunContext;
class TunnelConnection;
class TunnelledSocket;
struct SyncPacketInfo;

// The discovery of one share: its remote agents (DiscoveryPeer), found
// through LAN pings, tracker lists, known hosts and in-process listeners,
// checked with tunnel checks and answered in the tunnel handshake, under the
// discovery mode (SyncDiscoveryMode.h) that its cluster role gives. It tells
// its owner which peers were found and lost.
//
// Every started discovery is listed in the process-wide registry until it
// is destroyed: the encryption handlers of accepted connections look the
// share's folder key up there, and an incoming tunnel check its discovery.
//
// Threads: the discovery, its peers and its mode belong to the core thread.
// The registry is guarded by one mutex; the look-ups by key run on any thread
// and hand out the folder key, never the discovery.
class SyncDiscovery final : public Discovery<AgentTunnelTraits, SyncDiscovery>,
                            public Tracker::IMessageListener {
 public:
  // The discovery modes (SyncDiscoveryMode.h).
  class Mode;
  class ClusterMode;
  class ClusterExternalMode;
  class ClusterInternal;
  class ClusterExternalFollower;
  class ClusterExternalLeader;
  class ClusterInternalFollower;
  class ClusterInternalLeader;

  using Base = Discovery<AgentTunnelTraits, SyncDiscovery>;
  // Gives the upper pipe of a new virtual socket over the chosen tunnel;
  // null refuses.
  using PipeFactory = std::function<DataPipe*(TunnelConnection* tunnel)>;

  // A transfer's cluster configuration: role 1 follower, 2 leader.
  struct ClusterConfig {
    std::optional<Scaleout::RemoteClusterID> clusterId;
    uint8_t role = 0;
  };
  // What a cluster gives its internal discovery.
  struct ClusterDescription {
    Scaleout::RemoteClusterID clusterId;
    std::shared_ptr<FolderKey> key;
    SyncDiscoveryCallback* owner = nullptr;
  };

  static constexpr size_t kShareHashSize = 40;
  static constexpr size_t kShareHashSaltSize = 8;
  // A share is announced on the LAN in this many seconds after each reset,
  // and once every kLanPingRepeatSeconds afterwards: a peer whose first
  // pings were passed over while thousands of hosts waited asks again.
  static constexpr int32_t kLanPingSeconds = 3;
  static constexpr int32_t kLanPingRepeatSeconds = 5;
  // Source bits of the discovery log.
  static constexpr uint32_t kSourceLan = 2;
  static constexpr uint32_t kSourceTracker = 4;
  static constexpr uint32_t kSourceKnownHost = 8;
  // A tracker's reply is read up to this many entries (a few thousand peers
  // are a few hundred KB), and writes at most this many lines about them.
  // A longer list is read from a place drawn anew at each reply, so that
  // each entry has its turn in a reply with a chance of this many in the
  // list's length, whatever order the tracker gives.
  static constexpr size_t kMaxTrackerReplyPeers = 4096;
  static constexpr size_t kMaxTrackerReplyLines = 64;
  // Peers without a tunnel that one host may have in a folder's table (at
  // least; a quarter of the table when that is more): anyone on the LAN can
  // ping in any number of ids' names.
  static constexpr size_t kIdlePeersPerHost = 8;
  // New peers of the last tracker reply that ask for a place each second,
  // besides the one whose host's turn it is.
  static constexpr size_t kTrackerAsksPerSecond = 64;

  // settingsRef leads to the owner's settings chain (the same chain as
  // settings'); settings and owner are not owned and outlive the discovery.
  // Started and registered on return.
  static std::shared_ptr<SyncDiscovery> Create(std::shared_ptr<RunContext> settingsRef,
                                               std::shared_ptr<FolderKey> key,
                                               SyncDiscoveryCallback* owner,
                                               DiscoverySettings* settings, bool listenInproc,
                                               const std::optional<ClusterConfig>& cluster);
  // A cluster's internal discovery, in the internal-follower mode.
  static std::shared_ptr<SyncDiscovery> CreateClusterInternal(
      std::shared_ptr<RunContext> settingsRef, const ClusterDescription& cluster,
      DiscoverySettings* settings, bool listenInproc);
  ~SyncDiscovery() override;

  const std::shared_ptr<FolderKey>& GetKey() const { return key_; }
  // One object per known peer under its Base32 id (its addresses, transports
  // and tunnel), and "unknown_peers" for connections not yet assigned.
  void WriteConnectivityReport(BencodedDict& out) { DumpStatus(out); }
  const PeerID& GetPeerID() const;
  const Mode& GetMode() const { return *mode_; }
  void SetStateListener(std::weak_ptr<SyncDiscoveryStateListener> listener);
  // Switches a cluster mode to its partner (the same id changes nothing);
  // peers the new mode refuses go. The normal mode has no partner and
  // ignores the request.
  void SetMode(int32_t modeId);

  // A virtual socket for command on the peer's best tunnel, with the upper
  // pipe that factory gives; null without the peer, a tunnel or a pipe.
  TunnelledSocket* ConnectToPeer(const PeerID& id, const PipeFactory& factory,
                                 TunnelCommand command, const ByteVector& shareId);
  std::vector<std::shared_ptr<TunnelConnection>> GetTunnels(const PeerID& id) const;
  // A new address-only peer checked at address; empty when some peer has
  // the address already.
  PeerPtr AddUnknownPeer(const SockAddr& address);
  // A held new peer of id, admitted for namedBy (the source that named it);
  // empty when the policy or the mode refuses it.
  PeerPtr NewPeer(const PeerID& id, const SockAddr& namedBy);
  // The checks a host's rate held back whose turn came, started for their
  // peers; nothing without network, as the peers' own second.
  void StartHeldTunnelChecks();
  // Removes the peers that have nothing left to try (every peer with force),
  // remembering the known ones' logs.
  void ExpirePeers(bool force);

  // This discovery's second.
  void SecondsTick();
  // The process's second: the discovery clock, every discovery's second,
  // the queued LAN pings and the trackers' second. Core thread.
  static void TickAll();
  // Every discovery announces its share again (network reload).
  static void ResetLanPings();
  // Every discovery that uses trackers registers with them again: a network
  // reload clears the tracker controller.
  static void RegisterAllWithTrackers();
  // A LAN packet's dictionary offered to every discovery; true when one took
  // it.
  static bool DispatchLanPacket(const BencodedDict& dictionary, const SyncPacketInfo& info);
  bool OnLanPacket(const BencodedDict& dictionary, const SyncPacketInfo& info);

  // ---- The registry.
  // The key of the first discovery registered under the share id; empty when
  // none is. Any thread.
  static std::shared_ptr<FolderKey> FindKeyByShareId(const ByteVector& shareId);
  // The key whose share id hashes, after the identity's 8 salt bytes, to
  // identity bytes 8 to 39. badLength is set when length is not 40. Any
  // thread.
  static std::shared_ptr<FolderKey> FindKeyByShareHash(const uint8_t* identity, size_t length,
                                                       bool* badLength);
  // 40 bytes from the crypto library's allocator: 8 random bytes and the
  // SHA-256 of them followed by the share id; null when no random bytes or
  // memory could be had. FreeShareHash releases it.
  static uint8_t* MakeShareHash(const ByteVector& shareId, size_t* length);
  static void FreeShareHash(uint8_t* hash);
  // The discovery of an incoming connection: of the share id and, when
  // wanted is set, with that own id; null when none. Core thread.
  static SyncDiscovery* FindForIncoming(const ByteVector& shareId, const PeerID& wanted);

  // ---- The checks of this discovery (TunnelCheckConnectionCallback).
  void OnTunnelCheckData(TunnelCheckConnection* check) override;
  void OnTunnelCheckReply(TunnelCheckConnection* check, const BencodedDict& reply) override;
  void OnTunnelCheckConnected(TunnelCheckConnection* check) override;
  void OnTunnelCheckError(TunnelCheckConnection* check, const DataPipeError& error) override;
  // The acceptor's side of the handshake: the first dictionary of an
  // incoming check.
  void OnTunnelConnect(TunnelCheckConnection* check, const BencodedDict& handshake);
  void OnTunnelCheckFailed(TunnelCheckConnection* check, const DataPipeError& error);

  // ---- The peers' callback view.
  bool MayStartTunnelCheck(const PeerID& id, const SockAddr& address, TRANSPORT transport) override;
  std::shared_ptr<TunnelCheckConnection> StartTunnelCheck(DiscoveryPeer* peer, const PeerID& id,
                                                          const SockAddr& address,
                                                          TRANSPORT transport,
                                                          uint16_t port) override;
  void MergePeer(DiscoveryPeer* unknownPeer) override;
  bool RefuseConnection(TunnelCheckConnection* pipe, const PeerID& id,
                        const BencodedDict& handshake) override;
  void WriteModeKeys(BencodedDict& handshake) override;
  const FolderConfig* GetRelayConfiguration() const override { return folderConfig_.get(); }
  SyncPeerType GetPeerType(const std::optional<Scaleout::RemoteClusterID>& cluster,
                           uint8_t leaderBit) override;

  // ---- The trackers (Tracker::IMessageListener).
  void OnTrackerError(const TrackerAddress& server,
                      const SyncDiscoveryStateListener::TrackerErrors& status) override;
  void OnTrackerMessage(const TrackerAddress& server, const BencEntity& reply) override;
  void OnTrackerStatus(const TrackerAddress& server,
                       const SyncDiscoveryStateListener::TrackerErrors& status);
  void OnTrackerPeers(const TrackerAddress& server, const BencEntity& reply);

 private:
  SyncDiscovery(std::shared_ptr<RunContext> settingsRef, DiscoverySettings* settings,
                SyncDiscoveryCallback* owner, bool listenInproc);

  // Kind 0 normal, 1 external follower, 2 external leader, 3 internal
  // follower; any other kind is a programming error.
  void InitMode(std::shared_ptr<FolderKey> key, int32_t kind);
  void Start();
  void Shutdown();
  void RegisterWithTrackers();
  bool UsesTrackers() const;
  void ListenInproc();
  void QueueLanPing();
  void OnLanPing(const BencodedDict& dictionary, const SyncPacketInfo& info);
  // A ping of this share without a valid "peer": anyone who saw a ping can
  // send them, so they cost one line a second, with the count of those not
  // logged since the last.
  void RefuseLanPing(const SyncPacketInfo& info);
  // A ping of a new peer that found no place: kept while its host waits
  // for one, and the peer made when the place comes, since an agent pings
  // only a few times when it starts.
  struct LanClaim {
    PeerID id;
    SockAddr address;
    int kind = 0;
  };
  void KeepLanClaim(const LanClaim& claim);
  void AdmitLanClaims();
  // AdmitLanClaims at most once every kLanAdmitEveryMs, for pings.
  void AdmitLanClaimsOfPings();
  static constexpr int64_t kLanAdmitEveryMs = 50;
  // A new peer of the last tracker reply, with the addresses taken from its
  // entry; host tells its party apart (its first direct address).
  struct TrackerListed {
    PeerID id;
    std::vector<SockAddr> addresses;
    SockAddr host;
  };
  // The entry's addresses and relays given to peer, and its checks begun.
  void TakeTrackerEntry(DiscoveryPeer& peer, const TrackerListed& entry);
  // Makes entry's peer where the rule over peers without a tunnel gives it
  // a place; false when it gave none. True for one known already.
  bool AdmitTrackerEntry(const TrackerListed& entry);
  // The next asks of the last reply's new peers ask for a place.
  void AdmitTrackerListed(size_t asks);
  // A ping of peer, kept or new, from address.
  void TakeLanPing(DiscoveryPeer& peer, const SockAddr& address, int kind);
  TunnelledSocket* OpenTunnelledConnection(DiscoveryPeer& peer, const PipeFactory& factory,
                                           TunnelCommand command, const ByteVector& shareId);
  // Takes the known peer out of the table, remembering its log.
  PeerTable::iterator ExpireKnownPeer(PeerTable::iterator entry);
  // Whether a new peer learnt from source (a LAN ping's sender, an incoming
  // tunnel's remote) may join the table: the peers without a tunnel are
  // bounded per host and in total; a host at its share is refused, and at
  // the total the host holding the most gives way with its oldest, so that
  // no group of hosts keeps another's peer out. A peer with a tunnel, or
  // whose check was answered, never gives way. proven: the newcomer came
  // through the folder's encrypted handshake.
  bool MakeRoomForPeer(const SockAddr& source, bool proven = false);
  // The known and unknown peers that the current mode no longer allows go.
  void PruneByMode();
  // A known peer without tunnels that has address among its candidates,
  // other than keep; for the LAN ping's clean-up.
  void RemovePeersWithAddress(const SockAddr& address, DiscoveryPeer& keep);
  // The log tag argument of "SD[%R]" lines.
  const ByteVector* Tag() const;

  std::unique_ptr<Mode> mode_;
  std::shared_ptr<FolderKey> key_;
  std::shared_ptr<FolderConfig> folderConfig_;
  SyncDiscoveryCallback* owner_;
  std::weak_ptr<SyncDiscoveryStateListener> stateListener_;
  std::optional<Scaleout::RemoteClusterID> clusterId_;
  uint8_t clusterRole_ = 0;
  bool hasClusterConfig_ = false;
  int32_t lanPingCounter_ = 0;
  int64_t refusedPingSecond_ = -1;
  uint64_t refusedPings_ = 0;
  LogThrottle maxPeersLine_;
  LogThrottle gaveWayLine_;
  // One line a second for the pings of all peers, and for the peers a ping
  // removes: a ping can name a new id each time.
  LogThrottle pingLine_;
  LogThrottle removingLine_;
  LogThrottle checkRateLine_;
  // The outgoing tunnel checks of the folder's peers together.
  TunnelCheckGate checkGate_;
  // By host.
  std::map<SockAddr, LanClaim> lanClaims_;
  int64_t lanAdmittedAtMs_ = -1;
  // The last tracker reply's new peers in their drawn order, the next to
  // ask, and the first of each host.
  std::vector<TrackerListed> trackerListed_;
  size_t trackerNext_ = 0;
  std::map<SockAddr, size_t> trackerHosts_;
  // The rule over the folder's peers without a tunnel, by host.
  AddressShares peerShares_{{kIdlePeersPerHost, 0}, AddressShares::AtShare::kRefuse};
  LogThrottle refusedPingLine_;
  bool restart_ = true;
  const bool listenInproc_;
  bool registered_ = false;
};
