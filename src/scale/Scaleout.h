#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/FolderKey.h"
#include "core/PeerID.h"
#include "core/RunContext.h"
#include "core/TransferSettings.h"
#include "logging/Log.h"
#include "logging/LogThrottle.h"
#include "net/DataPipeMessageThread.h"
#include "net/DiscoverySettings.h"
#include "net/PeersPolicy.h"
#include "net/SyncDiscovery.h"
#include "net/SyncDiscoveryCallback.h"
#include "net/SyncDiscoveryMode.h"
#include "net/PipeConnection.h"
#include "net/TunnelConnection.h"
#include "net/TunnelPacketHeader.h"
#include "net/TunnelledSocket.h"
#include "scale/ClusterAlignment.h"
#include "scale/ClusterID.h"
#include "scale/ClusterTransferSocket.h"
#include "scale/ElectionTiming.h"
#include "scale/ElectionWitness.h"
#include "scale/MCRaftConnection.h"
#include "scale/RAFT.h"
#include "scale/RAFTConnection.h"
#include "scale/RAFTConnections.h"
#include "scale/RAFTPkt.h"
#include "util/BencEntity.h"
#include "util/BencJsonParser.h"
#include "util/Random.h"
#include "util/ThreadTimerClock.h"
#include "util/ThreadTimerQueue.h"

class BaseTransfer;

// Clusters: agents of one folder that elect a leader and share its work.
// Core thread.
namespace Scaleout {

// The text of a cluster kind in a configuration's "type"; "unknown" (after a
// non-fatal assertion) for a kind outside 0 to 2.
const char* ClusterKindText(uint8_t kind);
// The kind a "type" text names; 0 for any other text.
uint8_t ClusterKindFromText(const std::string& text);

// What a cluster tells the transfers attached to it (ClusterHooks.cpp).
void TellTransferLeads(BaseTransfer& transfer);
void TellTransferFollows(BaseTransfer& transfer);
void TellTransferLeaderChanged(BaseTransfer& transfer, const std::optional<PeerID>& previous,
                               const std::optional<PeerID>& next);
void TellTransferPeerLost(BaseTransfer& transfer, const PeerID& id);
void TellTransferClusterVersion(BaseTransfer& transfer, uint64_t version);
// A member's tunnel came up: the transfer's cluster transfer may dial it.
void TellTransferMemberFound(BaseTransfer& transfer, const PeerID& id);
// The folder's share id, empty without a key.
ByteVector GetTransferShareId(const BaseTransfer& transfer);
// An accepted cluster transfer link from remote, for the transfer.
void HandTransferClusterLink(BaseTransfer& transfer, std::shared_ptr<ClusterTransferSocket> link,
                             const PeerID& remote);

// One cluster as this agent sees it: its identity, its settings level (a
// child of the level it is made under, with the four settings every member
// must share forced read-only), the configuration last adopted with its
// version and the other members, and for kind "ha" the election. Made from a
// cluster configuration dictionary; without a secret it has version 0, no
// members and writes an empty dictionary. Transfers, discovery, links and the
// console witness are not attached yet: the cluster has no witness, counts
// as healthy and tells nobody of leader changes.
//
// Election links (kind "ha"): of two members the one with the lower cluster
// peer id opens the link over its tunnel, the other accepts it; a link is
// pending until it connects, then joins the member's links in the
// election's table; losing a member's last link drops its approval and
// opens a new link where this agent is the one that opens.
//
// Threads: the core thread, except OnTunnelSocketAcceptedNT (the socket's
// network thread).
template <class Transfer>
class ClusterT : public SyncDiscoveryCallback, public PipeConnection<RAFTPkt>::ConnectionListener {
 public:
  using Election = RAFT<ClusterT>;

  // With a run context the cluster has a discovery of its own, made by
  // Start: a copy of the context whose settings are the cluster's level.
  ClusterT(const BencodedDict& config, const std::shared_ptr<RunContext>& context,
           ClusterID identity, ThreadTimerQueue& timers,
           const ThreadTimerClock& clock = ThreadTimerClock::System())
      : ClusterT(config, context->settings.Get(), std::move(identity), timers, clock) {
    if (settings_ == nullptr) return;
    runContext_ = RunContext::Copy(context);
    runContext_->settings = settings_;
    discoverySettings_ = std::make_unique<DiscoverySettings>(
        settings_, std::make_shared<PeersPolicy>(nullptr), UINT64_MAX);
  }

  // parentSettings: the level the cluster's own one inherits from. timers:
  // the core's coarse timers, on clock.
  ClusterT(const BencodedDict& config, std::shared_ptr<TransferSettings> parentSettings,
           ClusterID identity, ThreadTimerQueue& timers,
           const ThreadTimerClock& clock = ThreadTimerClock::System())
      : identity_(std::move(identity)), timers_(timers), clock_(clock) {
    if (identity_.GetKeyReference() == nullptr) return;
    settings_ = std::make_shared<TransferSettings>(std::move(parentSettings));
    ApplyConfig(config);
    BencEntity copy(config.AsEntity());
    SetConfig(copy, static_cast<uint64_t>(config.GetInt64("v", 0)));
  }
  virtual ~ClusterT() {
    selfToken_.reset();
    if (witness_ != nullptr) witness_->SetResultCallback(nullptr);
    transfers_.clear();
    if (election_ != nullptr && election_->GetState() == Election::kLeader) OnLostLeadership();
    stopTimer_.reset();
    discovery_.reset();
    election_.reset();
    pending_.clear();
  }
  ClusterT(const ClusterT&) = delete;
  ClusterT& operator=(const ClusterT&) = delete;

  // Drops the cluster's discovery objects while synchronisation is stopped.
  void SuspendDiscovery() { Stop(); }
  // Makes the cluster's discovery again once synchronisation restarts.
  void ResumeDiscovery() {
    if (!transfers_.empty()) Start();
  }

  // ---- Transfers and the cluster's run.

  // Attaches transfer (once), then starts.
  void AddTransfer(Transfer* transfer) {
    if (std::find(transfers_.begin(), transfers_.end(), transfer) == transfers_.end())
      transfers_.push_back(transfer);
    Start();
  }
  // Detaches transfer; once none is left, the discovery and the election
  // stop after twice the heartbeat interval unless one attaches before.
  void RemoveTransfer(Transfer* transfer) {
    auto it = std::find(transfers_.begin(), transfers_.end(), transfer);
    if (it != transfers_.end()) {
      *it = transfers_.back();
      transfers_.pop_back();
    }
    if (!transfers_.empty() || stopTimer_ != nullptr) return;
    if (discovery_ == nullptr && election_ == nullptr) return;
    stopTimer_ = timers_.Add(std::make_shared<CoarseThreadTimer>(
        [this] { StopAfterLastTransfer(); }, 2 * GetHeartbeatInterval(), 0, clock_));
  }
  size_t GetTransferCount() const { return transfers_.size(); }

  // Makes the discovery (with a run context and a key) and, for kind "ha"
  // while the agent is listed, the election.
  void Start() {
    stopTimer_.reset();
    if (identity_.GetKeyReference() == nullptr) return;
    if (discovery_ == nullptr && runContext_ != nullptr && !left_) {
      SyncDiscovery::ClusterDescription description;
      description.clusterId = identity_.GetRemoteClusterId();
      description.key = identity_.GetFolderKey();
      description.owner = this;
      discovery_ = SyncDiscovery::CreateClusterInternal(runContext_, description,
                                                        discoverySettings_.get(), true);
      if (discovery_ != nullptr && IsLeader()) discovery_->SetMode(SyncDiscovery::Mode::kInternalLeader);
    }
    if (election_ == nullptr && !left_ && identity_.GetKind() == static_cast<uint8_t>(ClusterKind::kHa))
      election_ = std::make_unique<Election>(*this);
  }
  // Drops the stop timer and the discovery.
  void Stop() {
    stopTimer_.reset();
    discovery_.reset();
  }
  const std::shared_ptr<SyncDiscovery>& GetDiscovery() const { return discovery_; }

  // ---- The discovery's reports.

  void OnPeerFound(const PeerID& id, const std::optional<RemoteClusterID>&, const SockAddr&,
                   TRANSPORT, PeerVersion, const ByteVector&, TunnelConnection* tunnel,
                   SyncPeerType, bool) override {
    if (!IsMember(id)) {
      LogMessage(LogCategory::kCore, "CL[%R]: connection from unconfigured peer %04X", Tag(),
                 id.ShortTag());
      return;
    }
    OpenRAFTConnection(tunnel);
    for (Transfer* transfer : std::vector<Transfer*>(transfers_)) TellTransferMemberFound(*transfer, id);
  }
  void OnPeerLost(const PeerID& id) override {
    for (Transfer* transfer : std::vector<Transfer*>(transfers_)) TellTransferPeerLost(*transfer, id);
  }
  void OnConnectionError(const PeerID&, const SockAddr&, TRANSPORT, SYNC_ERROR,
                         const std::string&) override {}
  void OnBestTunnelError(const PeerID&, const SockAddr&, TRANSPORT, SYNC_ERROR,
                         const std::string&) override {}
  bool OnTunnelSocketAcceptedNT(const PeerID& id, PeerVersion, TunnelledSocket* socket,
                                TunnelCommand command) override {
    return OnTunnelSocketAcceptedNT(id, socket, command);
  }
  void OnTunnelReady(TunnelConnection*) override {}

  // The configuration as it is stored: empty without a secret.
  BencEntity SaveConfig() const {
    BencEntity dict(BENC_DICT);
    if (identity_.GetKeyReference() == nullptr) return dict;
    dict.InsertString("secret", identity_.GetSecret().ToStored().c_str());
    dict.InsertString("type", ClusterKindText(identity_.GetKind()));
    dict.InsertString("local_peerid", identity_.GetLocalPeerId().ToHex().c_str());
    dict.InsertString("peerid", identity_.GetPeerId().ToHex().c_str());
    dict.InsertString("name", identity_.GetName().c_str(), identity_.GetName().size());
    dict.InsertInt64("v", static_cast<int64_t>(version_));
    BencEntity* agents = dict.Insert("agents", BencEntity(BENC_LIST));
    agents->AsList().AppendString(GetClusterPeerId().ToHex().c_str());
    for (const auto& [id, entry] : members_) agents->AsList().AppendString(id.ToHex().c_str());
    BencEntity level(BENC_DICT);
    if (settings_ != nullptr) settings_->Serialize(level);
    dict.InsertString("config", level.ToJson().c_str());
    return dict;
  }

  // Loads the settings level from the JSON text under "config" (a text that
  // is no JSON dictionary leaves it as it is), then forces the settings that
  // members must share.
  void ApplyConfig(const BencodedDict& config) {
    if (settings_ == nullptr) return;
    const BencEntity level = JsonToBenc(config.GetStringView("config"));
    if (level.IsDict()) settings_->LoadFromDict(&level.AsDict());
    BencEntity no;
    no.SetInt(0);
    BencEntity one;
    one.SetInt(1);
    BencEntity protocols;
    protocols.SetString("tcp;inproc");
    ForceValue(TransferSettings::kNetTlsRequireMcTokens, no);
    ForceValue(TransferSettings::kNetTcpStreams, one);
    ForceValue(TransferSettings::kTunnelProtocols, protocols);
    ForceValue(TransferSettings::kTunnelCompressStream, no);
    // The members' tunnels take the key exchange the forced setting allows.
    if (identity_.GetFolderKey() != nullptr)
      identity_.GetFolderKey()->SetAllowLegacyPsk(!settings_->GetBool(TransferSettings::kNetTlsRequireMcTokens));
  }

  // Adopts a configuration version and its member list.
  void SetConfig(BencEntity& config, uint64_t version) {
    config_ = std::move(config);
    version_ = version;
    LogMessage(LogCategory::kCore, "CL[%R]: init v=%s", Tag(), std::to_string(version_).c_str());
    std::map<PeerID, MemberEntry> old;
    old.swap(members_);
    // A new configuration starts the alignments anew.
    alignments_.clear();
    for (auto& [id, entry] : old) entry.alignment.clear();
    ownAlignment_.clear();
    bool present = false;
    if (const BencEntity* agents = config_.AsDict().Find("agents"); agents != nullptr && agents->IsList()) {
      for (size_t i = 0; i < agents->AsList().GetCount(); ++i) {
        PeerID id = PeerID::FromString(agents->AsList().GetString(i));
        if (!id.IsKeyDerived()) id = identity_.ForCluster(id);
        if (id == GetClusterPeerId()) {
          present = true;
          continue;
        }
        if (members_.count(id) != 0) continue;
        const std::string hex = id.ToHex();
        LogMessage(LogCategory::kCore, "CL[%R]: adding %s", Tag(), hex.c_str());
        auto was = old.find(id);
        members_.emplace(id, was != old.end() ? std::move(was->second) : MemberEntry());
      }
    }
    if (!present) {
      LogMessage(LogCategory::kCore, "CL[%R]: leaving", Tag());
      members_.clear();
      if (election_ != nullptr) {
        // The election tells the cluster that the lead is gone first.
        election_->UpdateClusterVersion(version_, {});
        election_.reset();
      }
      left_ = true;
      TellTransfersVersion();
      return;
    }
    left_ = false;
    if (election_ == nullptr) {
      if (identity_.GetKind() == static_cast<uint8_t>(ClusterKind::kHa))
        election_ = std::make_unique<Election>(*this);
    } else {
      std::set<PeerID> all = GetMemberSet();
      all.insert(GetClusterPeerId());
      election_->UpdateClusterVersion(version_, all);
    }
    TellTransfersVersion();
  }

  // A newer configuration from a member.
  void OnConfigFromPeer(const BencodedDict& config) {
    const int64_t v = config.GetInt64("v", 0);
    if (v <= 0 || static_cast<uint64_t>(v) <= version_) return;
    ApplyConfig(config);
    BencEntity copy(config.AsEntity());
    SetConfig(copy, static_cast<uint64_t>(v));
  }

  // With an election: it leads (and its lead is recent); without one: the
  // agent has no other members. Never once a configuration left it out.
  bool IsLeader() const {
    if (left_) return false;
    if (election_ != nullptr) return election_->IsLeader();
    return members_.empty();
  }
  std::optional<PeerID> GetLeaderId() const {
    if (IsLeader()) return GetClusterPeerId();
    if (election_ != nullptr) return election_->GetLeader();
    return std::nullopt;
  }
  // The members in byte order, without this agent.
  std::vector<PeerID> GetMembers() const {
    std::vector<PeerID> ids;
    for (const auto& [id, entry] : members_) ids.push_back(id);
    return ids;
  }
  std::set<PeerID> GetMemberSet() const {
    std::set<PeerID> ids;
    for (const auto& [id, entry] : members_) ids.insert(id);
    return ids;
  }
  bool IsMember(const PeerID& id) const { return members_.count(id) != 0; }
  size_t GetClusterSize() const { return members_.size() + 1; }
  uint64_t GetVersion() const { return version_; }
  const ClusterID& GetIdentity() const { return identity_; }
  const std::shared_ptr<TransferSettings>& GetSettings() const { return settings_; }
  Election* GetElection() { return election_.get(); }
  // The election term this agent leads, or none.
  std::optional<FullRaftTerm> GetLeaderTerm() const {
    if (election_ == nullptr || !IsLeader()) return std::nullopt;
    return election_->GetTerm();
  }

  // ---- Election links.

  // The thread the links deliver to (the core thread's by default). Before
  // any link is made.
  void SetLinkThread(DataPipeMessageThreadConfig& config) { linkConfig_ = &config; }
  // Where the tunnel a member is reached by is looked up (discovery); none
  // by default.
  void SetTunnelFinder(std::function<TunnelConnection*(const PeerID&)> finder) {
    findTunnel_ = std::move(finder);
  }

  // Opens an election link over tunnel when this agent is the one of the
  // two that opens.
  void OpenRAFTConnection(TunnelConnection* tunnel) {
    if (tunnel == nullptr || election_ == nullptr) return;
    const PeerID remote = tunnel->GetRemotePeer();
    if (remote < GetClusterPeerId() || !IsMember(remote)) return;
    std::shared_ptr<RAFTConnection> link =
        RAFTConnection::Create(tunnel->GetPool(), this, remote, *linkConfig_);
    if (link == nullptr) return;
    if (tunnel->ConnectVirtualSocket(link.get(), TunnelCommand::kClusterMessages, ByteVector(),
                                     TunnelledSocket::Timeout::kNone) == nullptr)
      return;
    LogMessage(LogCategory::kCore, "CL[%R]: opened connection %p to %04X tunnel=%p", Tag(),
               link.get(), remote.ShortTag(), tunnel);
    pending_.push_back(std::move(link));
  }

  // Network thread: command 20 is an election link; command 21 a cluster
  // transfer link, handed on the core thread to the attached transfer of
  // the socket's share id (closed when there is none).
  bool OnTunnelSocketAcceptedNT(const PeerID& remote, TunnelledSocket* socket,
                                TunnelCommand command) {
    if (socket == nullptr) return false;
    if (command == TunnelCommand::kClusterTransfer) return AcceptTransferLinkNT(remote, socket);
    if (command != TunnelCommand::kClusterMessages) return false;
    socket->SetNoTimeout(true);
    return AcceptLinkNT(remote, socket);
  }
  bool AcceptTransferLinkNT(const PeerID& remote, TunnelledSocket* socket) {
    std::shared_ptr<ClusterTransferSocket> link =
        ClusterTransferSocket::Create(socket->GetPool(), nullptr, remote, *linkConfig_);
    if (link == nullptr) return false;
    // This discovery's tunnels are keyed by the cluster secret.
    link->MarkClusterKeyed();
    socket->SetNoTimeout(true);
    std::weak_ptr<ClusterT*> weak = selfToken_;
    linkConfig_->PostFunction([weak, link, remote, shareId = socket->GetShareId()]() mutable {
      const std::shared_ptr<ClusterT*> cluster = weak.lock();
      if (cluster == nullptr) return;
      for (Transfer* transfer : std::vector<Transfer*>((*cluster)->transfers_)) {
        if (GetTransferShareId(*transfer) != shareId) continue;
        HandTransferClusterLink(*transfer, std::move(link), remote);
        return;
      }
    });
    link->BindWithNextNT(socket);
    link->StartNT();
    return true;
  }
  // The tunnel member is reached by, from the cluster's discovery.
  TunnelConnection* GetMemberTunnel(const PeerID& member) const { return FindTunnel(member); }
  // Network thread: an election link from remote above socket, started
  // there; it joins the pending links on the core thread.
  bool AcceptLinkNT(const PeerID& remote, DataPipe* socket) {
    std::shared_ptr<RAFTConnection> link =
        RAFTConnection::Create(socket->GetPool(), this, remote, *linkConfig_);
    if (link == nullptr) return false;
    std::weak_ptr<ClusterT*> weak = selfToken_;
    linkConfig_->PostFunction([weak, link] {
      if (const std::shared_ptr<ClusterT*> cluster = weak.lock()) (*cluster)->pending_.push_back(link);
    });
    link->BindWithNextNT(socket);
    link->StartNT();
    return true;
  }

  void PipeConnectionOnState(PipeConnection<RAFTPkt>* connection, DataPipe::State state,
                             const DataPipeError&) override {
    auto* link = static_cast<RAFTConnection*>(connection);
    std::shared_ptr<RAFTConnection> held;
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->get() != link) continue;
      held = std::move(*it);
      pending_.erase(it);
      break;
    }
    const PeerID remote = link->GetRemotePeer();
    if (state == DataPipe::kConnected) {
      if (held == nullptr || election_ == nullptr || !IsMember(remote)) return;
      LogMessage(LogCategory::kCore, "CL[%R]: got connection %p from %04X, socket=%p", Tag(), link,
                 remote.ShortTag(), link->GetLower());
      std::shared_ptr<IRAFTConnections> entry = election_->GetLink(remote);
      if (entry == nullptr) {
        entry = std::make_shared<RAFTConnections>();
        election_->SetLink(remote, entry);
      }
      entry->AddConnection(held, FindTunnel(remote));
      if (election_->IsLeaderOrElect()) {
        link->SendTerm(election_->GetState() == Election::kLeader ? RaftCommand::kLeaderHeartbeat
                                                                   : RaftCommand::kLeaderElectHeartbeat,
                       election_->GetTerm());
        SendAlignmentTo(remote, *link);
      } else if (election_->GetState() == Election::kCandidate) {
        link->SendTerm(RaftCommand::kVoteRequest, election_->GetTerm());
      }
      return;
    }
    if (state != DataPipe::kError || election_ == nullptr) return;
    std::shared_ptr<IRAFTConnections> entry = election_->GetLink(remote);
    if (entry == nullptr) return;
    std::shared_ptr<RAFTConnection> self = FindHeld(*entry, link);
    if (self == nullptr) return;
    TunnelConnection* tunnel = FindTunnel(remote);
    if (!entry->RemoveConnection(self, tunnel) || entry->GetConnection() != nullptr) return;
    election_->RemoveLink(remote);
    LogMessage(LogCategory::kCore, "CL[%R]: lost last connection %p from %04X", Tag(), link,
               remote.ShortTag());
    election_->DropApproval(remote);
    OpenRAFTConnection(tunnel);
  }

  void PipeConnectionOnPacket(PipeConnection<RAFTPkt>* connection, RAFTPkt&& packet) override {
    if (election_ == nullptr) return;
    const PeerID remote = static_cast<RAFTConnection*>(connection)->GetRemotePeer();
    election_->OnMessage(remote, RAFTPkt::ToMessage(packet));
  }

  size_t GetPendingLinkCount() const { return pending_.size(); }

  // ---- What the election asks of its cluster.
  const PeerID& GetClusterPeerId() const { return identity_.GetClusterPeerId(); }
  bool HasWitness() const { return witness_ != nullptr; }
  const ByteVector& GetLogTag() const { return identity_.GetLogTag(); }
  bool IsHealthy() const { return true; }
  void OnBecameLeader() {
    if (witness_ != nullptr) witness_->OnLeadTaken();
    if (discovery_ != nullptr) discovery_->SetMode(SyncDiscovery::Mode::kInternalLeader);
    for (Transfer* transfer : std::vector<Transfer*>(transfers_)) TellTransferLeads(*transfer);
  }
  void OnLostLeadership() {
    if (discovery_ != nullptr) discovery_->SetMode(SyncDiscovery::Mode::kInternalFollower);
    for (Transfer* transfer : std::vector<Transfer*>(transfers_)) TellTransferFollows(*transfer);
  }
  void NotifyLeaderChanged(const std::optional<PeerID>& previous, const std::optional<PeerID>& next) {
    for (Transfer* transfer : std::vector<Transfer*>(transfers_))
      TellTransferLeaderChanged(*transfer, previous, next);
  }
  void RaiseFailoverEvents() {}
  const BencodedDict& GetConfig() const { return config_; }
  // Each member with a link and a non-empty list gets it (command 5).
  void SendAlignmentUpdates() {
    if (election_ == nullptr || alignments_.empty()) return;
    for (const auto& [id, entry] : members_) {
      std::shared_ptr<IRAFTConnections> links = election_->GetLink(id);
      std::shared_ptr<RAFTConnection> link = links != nullptr ? links->GetConnection() : nullptr;
      if (link != nullptr) SendAlignmentTo(id, *link);
    }
  }
  // The followed leader's list for this agent.
  void OnAlignmentUpdate(const uint8_t* ids, size_t count) {
    ownAlignment_.clear();
    for (size_t i = 0; i < count; ++i)
      ownAlignment_.push_back(PeerID::FromBytes(ids + i * PeerID::kSize, PeerID::kSize));
  }

  // ---- Alignment with other clusters.
  using Alignment = ClusterAlignmentT<ClusterT>;

  // Remote clusters aligned with at once. Another cluster's leader is only
  // a peer of the folder: anyone with its read-only secret can announce a
  // fresh cluster id at each connection, so the table is bounded.
  static constexpr size_t kMaxAlignments = 64;

  // The alignment with cluster id, made with the members and this agent as
  // its keys on first use. At the bound a new one takes the place of one no
  // connection holds; where every one is held, nullptr.
  Alignment* GetAlignment(const RemoteClusterID& id) {
    auto it = alignments_.find(id);
    if (it != alignments_.end()) return it->second.get();
    if (alignments_.size() >= kMaxAlignments && !DropUnheldAlignment()) {
      if (const uint64_t count = alignmentLines_.Count())
        LogMessage(LogCategory::kCore,
                   "CL[%R]: alignment with cluster %04X refused: %zu clusters are aligned, each "
                   "held by a connection (%t since the last such line)",
                   Tag(), ShortId(id), alignments_.size(), count);
      return nullptr;
    }
    std::vector<PeerID> keys = GetMembers();
    keys.push_back(GetClusterPeerId());
    it = alignments_.emplace(id, std::make_unique<Alignment>(*this, keys, id)).first;
    return it->second.get();
  }
  // Only a leader takes alignment connections; others drop them.
  void OnAlignmentConnection(const PeerID& opener, const RemoteClusterID& id,
                             std::shared_ptr<AlignmentConnection> connection) {
    if (!IsLeader()) return;
    if (Alignment* alignment = GetAlignment(id))
      alignment->AddConnection(opener, std::move(connection));
  }
  void OnAlignmentChanged(const RemoteClusterID&) {
    RecomputeAlignmentLists();
    SendAlignmentUpdates();
  }
  size_t GetAlignmentCount() const { return alignments_.size(); }
  const std::vector<PeerID>& GetOwnAlignment() const { return ownAlignment_; }
  std::vector<PeerID> GetAlignmentOf(const PeerID& member) const {
    auto it = members_.find(member);
    return it != members_.end() ? it->second.alignment : std::vector<PeerID>();
  }
  ThreadTimerQueue& GetTimerQueue() { return timers_; }
  const ThreadTimerClock& GetClock() const { return clock_; }
  uint8_t RandomByte() {
    uint8_t byte = 0;
    RandomBytes(&byte, 1);
    return byte;
  }
  std::shared_ptr<IRAFTConnections> MakeWitnessLink() {
    return witness_ != nullptr ? std::make_shared<MCRaftConnection>(witness_) : nullptr;
  }

  // The console as the election's witness: it counts in the quorum, and its
  // answers are approvals of the witness.
  void SetWitness(std::shared_ptr<ElectionWitness> witness) {
    if (witness_ != nullptr) witness_->SetResultCallback(nullptr);
    witness_ = std::move(witness);
    if (witness_ == nullptr) return;
    std::weak_ptr<ClusterT*> weak = selfToken_;
    witness_->SetResultCallback([weak](const FullRaftTerm& term, const std::vector<PeerID>& members) {
      const std::shared_ptr<ClusterT*> cluster = weak.lock();
      if (cluster == nullptr || (*cluster)->election_ == nullptr) return;
      (*cluster)->election_->OnWitnessResult(term, members);
    });
    if (election_ != nullptr) election_->SetLink(WitnessPeerId(), MakeWitnessLink());
  }
  const std::shared_ptr<ElectionWitness>& GetWitness() const { return witness_; }

 private:
  struct MemberEntry {
    std::vector<PeerID> alignment;
  };

  const ByteVector* Tag() const { return &identity_.GetLogTag(); }
  void TellTransfersVersion() {
    for (Transfer* transfer : std::vector<Transfer*>(transfers_))
      TellTransferClusterVersion(*transfer, version_);
  }
  TunnelConnection* FindTunnel(const PeerID& remote) const {
    if (findTunnel_) return findTunnel_(remote);
    if (discovery_ == nullptr) return nullptr;
    const std::vector<std::shared_ptr<TunnelConnection>> tunnels = discovery_->GetTunnels(remote);
    return tunnels.empty() ? nullptr : tunnels.front().get();
  }
  void StopAfterLastTransfer() {
    stopTimer_.reset();
    discovery_.reset();
    if (election_ != nullptr && election_->IsLeaderOrElect()) OnLostLeadership();
    election_.reset();
    pending_.clear();
  }
  // The member's own reference to link, when it holds one.
  static std::shared_ptr<RAFTConnection> FindHeld(IRAFTConnections& entry, RAFTConnection* link) {
    auto* links = dynamic_cast<RAFTConnections*>(&entry);
    return links != nullptr ? links->Find(link) : nullptr;
  }
  // Drops one alignment no connection holds (its leader has gone), and
  // tells the members when it had given them any; false when every one is
  // held.
  bool DropUnheldAlignment() {
    for (auto it = alignments_.begin(); it != alignments_.end(); ++it) {
      if (it->second->GetConnectionCount() != 0) continue;
      bool gave = false;
      for (const auto& [key, set] : it->second->GetTable()) gave = gave || !set.empty();
      alignments_.erase(it);
      if (gave) OnAlignmentChanged(RemoteClusterID());
      return true;
    }
    return false;
  }
  // Each member's list: what every alignment, in cluster id order, gives it.
  void RecomputeAlignmentLists() {
    const auto listOf = [this](const PeerID& id) {
      std::vector<PeerID> list;
      for (const auto& [cluster, alignment] : alignments_) {
        auto it = alignment->GetTable().find(id);
        if (it != alignment->GetTable().end()) list.insert(list.end(), it->second.begin(), it->second.end());
      }
      return list;
    };
    for (auto& [id, entry] : members_) entry.alignment = listOf(id);
    ownAlignment_ = listOf(GetClusterPeerId());
  }
  // The alignment list kept for member, as command 5 on link.
  void SendAlignmentTo(const PeerID& member, RAFTConnection& link) {
    auto it = members_.find(member);
    if (it == members_.end() || it->second.alignment.empty()) return;
    ByteVector ids;
    for (const PeerID& id : it->second.alignment) ids.insert(ids.end(), id.data(), id.data() + PeerID::kSize);
    link.SendIds(RaftCommand::kAlignmentUpdate, FullRaftTerm{}, ids);
  }
  // Drops the setting's own values below the cluster's level and stores it
  // read-only on the level.
  void ForceValue(uint64_t index, const BencEntity& value) {
    settings_->ResetValue(index, true);
    BencEntity readOnly(BENC_DICT);
    readOnly.InsertInt("ro", 1);
    readOnly.Insert("value", BencEntity(value));
    settings_->SetValue(index, &readOnly, nullptr);
  }

  std::shared_ptr<RunContext> runContext_;
  std::unique_ptr<DiscoverySettings> discoverySettings_;
  std::shared_ptr<SyncDiscovery> discovery_;
  ClusterID identity_;
  ThreadTimerQueue& timers_;
  const ThreadTimerClock& clock_;
  std::shared_ptr<TransferSettings> settings_;
  BencEntity config_{BENC_DICT};
  uint64_t version_ = 0;
  std::map<PeerID, MemberEntry> members_;
  // The last configuration did not list this agent.
  bool left_ = false;
  std::unique_ptr<Election> election_;
  std::vector<Transfer*> transfers_;
  std::shared_ptr<CoarseThreadTimer> stopTimer_;
  std::map<RemoteClusterID, std::unique_ptr<Alignment>> alignments_;
  LogThrottle alignmentLines_;
  std::vector<PeerID> ownAlignment_;
  std::shared_ptr<ElectionWitness> witness_;
  DataPipeMessageThreadConfig* linkConfig_ = &DataPipeMessageThreadConfig::Default();
  std::function<TunnelConnection*(const PeerID&)> findTunnel_;
  // Links opened or accepted that have not connected or failed yet.
  std::vector<std::shared_ptr<RAFTConnection>> pending_;
  // Held by what the network threads post: gone with the cluster.
  std::shared_ptr<ClusterT*> selfToken_ = std::make_shared<ClusterT*>(this);
};

// Calls function for every registered cluster that is still alive.
void ForEachCluster(const std::function<void(ClusterT<BaseTransfer>&)>& function);
// The first live registered cluster that matches, or none.
std::shared_ptr<ClusterT<BaseTransfer>> FindCluster(
    const std::function<bool(ClusterT<BaseTransfer>&)>& matches);
// Appends cluster to the registry (held weakly, in creation order).
void RegisterCluster(const std::shared_ptr<ClusterT<BaseTransfer>>& cluster);
// Drops the entries of clusters that are gone, keeping the order.
void PruneClusters();
size_t RegisteredClusterCount();

}  // namespace Scaleout
