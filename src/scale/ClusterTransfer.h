#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/FolderKey.h"
#include "core/PeerID.h"
#include "core/ScheduledTask.h"
#include "core/ScheduledTaskCallback.h"
#include "core/SyncMessageThread.h"
#include "core/TransferSettings.h"
#include "crypto/Secrets.h"
#include "fs/SyncFileEntry.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "logging/LogThrottle.h"
#include "net/DataPipe.h"
#include "net/DataPipeMessageThread.h"
#include "net/PipeConnection.h"
#include "net/TunnelConnection.h"
#include "net/TunnelPacketHeader.h"
#include "net/TunnelledSocket.h"
#include "orx/McWitness.h"
#include "scale/ClusterAlignment.h"
#include "scale/ClusterID.h"
#include "scale/ClusterTransferPkt.h"
#include "scale/ClusterTransferSocket.h"
#include "scale/RemoteClusterID.h"
#include "scale/SameStorageCheckRequest.h"
#include "scale/Scaleout.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"
#include "util/SenderRights.h"

namespace Scaleout {

// The cluster identity a cluster configuration ("cluster_info") names for
// the agent of localPeerId (its cluster-neutral form): the secret from its
// stored form, or, with none but a "peerid", one made from that id (written
// back under "secret"); the kind "gws" only when "type" says so exactly,
// else "ha" for a configuration that names a cluster. derived, when given,
// tells whether the secret was made from the peer id.
ClusterID ReadClusterConfig(BencodedDict& config, const PeerID& localPeerId,
                            bool* derived = nullptr);

// A transfer's place in the cluster of agents that serve its storage
// together, made from the cluster configuration ("cluster_info") and the
// transfer: it finds the live cluster of the same secret and agent in the
// registry or makes one, and attaches the transfer to it until Stop.
//
// With every other member it keeps cluster transfer links (command 21): of
// two members the one with the lower cluster peer id opens them, the other
// accepts; the last connected link sends. Over them the leader checks that
// each follower sees its storage (requests 9 and 10), and a follower's job
// asks the leader whether it has passed a state (requests 6 and 7). In a
// gateway cluster ("gws") members ask each other to keep copies of complete
// files (request 8).
// A link is a member's only when it runs over a tunnel of the cluster's own
// discovery, whose handshake proved the cluster secret: the peer id a
// folder's tunnel announces is no proof, since every holder of the folder's
// secret learns the members' cluster ids. Links over any other tunnel are
// closed at the hand-over, and a request on one is refused, counted on one
// throttled line. Requests are taken only from members, and each only from
// the role that sends it.
//
// Core thread; the links read on their pool's network thread.
template <class Transfer>
class ClusterTransferT final : public PipeConnection<ClusterTransferPkt>::ConnectionListener {
 public:
  using Pkt = ClusterTransferPkt;
  using Command = ClusterTransferPkt::Command;
  using Link = std::shared_ptr<ClusterTransferSocket>;
  // The shortest time between two redials after a loss.
  static constexpr int32_t kRedialSeconds = 5;

  // The links to one other member and what the storage check found.
  struct Member {
    // Up; the last one sends.
    std::vector<Link> connected;
    // Opened by this agent, not connected yet.
    std::vector<Link> opening;
    bool probeSucceeded = false;
    bool probeDone = false;
    // A request 9 went to the member and its answer has not come.
    bool probeAsked = false;
  };

  ClusterTransferT(const BencodedDict* config, Transfer& transfer) : transfer_(&transfer) {
    if (config == nullptr) return;
    BencEntity copy(config->AsEntity());
    PeerID local;
    const std::string localText(copy.AsDict().GetStringView("local_peerid"));
    if (!localText.empty()) {
      local = PeerID::FromString(localText);
    } else if (transfer.folderKey != nullptr) {
      local = transfer.folderKey->GetPeerIDOrEmpty();
    }
    local = local.WithSuffixOf();
    bool derived = false;
    ClusterID identity = ReadClusterConfig(copy.AsDict(), local, &derived);
    const std::string secret = identity.GetSecret().Text();
    cluster_ = FindCluster([&](ClusterT<Transfer>& cluster) {
      if (cluster.GetIdentity().GetSecret().Text() != secret) return false;
      return secret.empty() || cluster.GetIdentity().GetLocalPeerId() == local;
    });
    if (cluster_ == nullptr) {
      ThreadTimerQueue& timers = SyncMessageThread::Instance().GetCoarseTimers();
      const std::shared_ptr<RunContext>& context = transfer.GetRunContext();
      cluster_ =
          context != nullptr
              ? std::make_shared<ClusterT<Transfer>>(copy.AsDict(), context, identity, timers)
              : std::make_shared<ClusterT<Transfer>>(
                    copy.AsDict(), std::make_shared<TransferSettings>(nullptr), identity, timers);
      // The console backs the elections of a cluster with a secret.
      if (!secret.empty() && identity.GetKind() == static_cast<uint8_t>(ClusterKind::kHa))
        cluster_->SetWitness(McWitness::GetClusterWitness(identity.GetText(), identity.GetKind(),
                                                          identity.GetRemoteClusterId()));
      RegisterCluster(cluster_);
      // Anyone who knows the peer id can join such a cluster.
      if (derived)
        LogMessage(LogCategory::kCore,
                   "CL[%R]: cluster key derived from its peer id, give the cluster a secret",
                   &identity.GetLogTag());
    }
    for (const PeerID& id : cluster_->GetMembers()) members_[id];
    followerTask_ = std::make_unique<ScheduledTask>(
        1,
        std::make_unique<
            ScheduledTaskCallback<ClusterTransferT, &ClusterTransferT::RunFollowerProbe>>(this),
        "FollowerProbeTask");
    leaderTask_ = std::make_unique<ScheduledTask>(
        [this] {
          return static_cast<int32_t>(
              transfer_->SettingsLevel().GetInt(TransferSettings::kRaftHbSec));
        },
        std::make_unique<
            ScheduledTaskCallback<ClusterTransferT, &ClusterTransferT::RunLeaderProbe>>(this),
        "LeaderProbeTask");
    redialTask_ = std::make_unique<ScheduledTask>(
        kRedialSeconds,
        std::make_unique<ScheduledTaskCallback<ClusterTransferT, &ClusterTransferT::RunRedial>>(
            this),
        "ClusterTransferRedialTask");
    ChangeLocalPeerId();
    cluster_->AddTransfer(&transfer);
  }
  ~ClusterTransferT() { Stop(); }
  ClusterTransferT(const ClusterTransferT&) = delete;
  ClusterTransferT& operator=(const ClusterTransferT&) = delete;

  // 0 without a cluster; 1 and 2 are the cluster kinds.
  int32_t GetClusterKind() const {
    return cluster_ != nullptr ? cluster_->GetIdentity().GetKind() : 0;
  }
  const RemoteClusterID& GetRemoteClusterId() const { return clusterId_; }
  const std::shared_ptr<ClusterT<Transfer>>& GetCluster() const { return cluster_; }
  // The cluster's own answer: with an election only while its lead is
  // recent.
  bool IsLeader() const { return cluster_ != nullptr && cluster_->IsLeader(); }

  // The stored configuration: the cluster's while it is held, else what it
  // was when the transfer left.
  BencEntity GetClusterConfig() const {
    return cluster_ != nullptr ? cluster_->SaveConfig() : BencEntity(savedConfig_);
  }

  // A configuration for the cluster in use goes to it (taken when newer);
  // false when it names another cluster or none is held.
  bool UpdateClusterConfig(const BencodedDict& config) {
    if (cluster_ == nullptr) return false;
    BencEntity copy(config.AsEntity());
    const ClusterID identity = ReadClusterConfig(copy.AsDict(), PeerID());
    const std::shared_ptr<ClusterT<Transfer>> match = FindCluster(
        [&](ClusterT<Transfer>& cluster) { return cluster.GetIdentity().SameCluster(identity); });
    if (match != cluster_) return false;
    cluster_->OnConfigFromPeer(copy.AsDict());
    return true;
  }

  // Leaves the cluster: the tasks go, the configuration is kept, the
  // transfer detached, the registry's expired entries dropped and every
  // link released.
  void Stop() {
    if (cluster_ == nullptr) return;
    followerTask_.reset();
    leaderTask_.reset();
    redialTask_.reset();
    savedConfig_ = cluster_->SaveConfig();
    cluster_->RemoveTransfer(transfer_);
    cluster_.reset();
    PruneClusters();
    ReleaseLinks(std::move(members_));
    members_.clear();
  }

  // The transfer took the lead: the same-storage check starts when the
  // setting asks for it.
  void OnBecameLeader() {
    if (leaderTask_ == nullptr) return;
    if (!transfer_->SettingsLevel().GetBool(TransferSettings::kHaSameStorageCheck)) return;
    leaderTask_->Schedule("on leader");
  }

  // The cluster adopted a configuration: records of members that left go
  // with their links, new members get an empty record.
  void UpdateMembers() {
    if (cluster_ == nullptr) return;
    const std::set<PeerID> now = cluster_->GetMemberSet();
    std::unordered_map<PeerID, Member> gone;
    for (auto it = members_.begin(); it != members_.end();) {
      if (now.count(it->first) != 0) {
        ++it;
        continue;
      }
      gone.emplace(it->first, std::move(it->second));
      it = members_.erase(it);
    }
    for (const PeerID& id : now) members_[id];
    ReleaseLinks(std::move(gone));
  }

  // ---- Links.

  // The thread the links deliver to (the core thread's by default).
  void SetLinkThread(DataPipeMessageThreadConfig& config) { linkConfig_ = &config; }
  // Where a member's current tunnel is looked up (the transfer's discovery
  // by default).
  void SetTunnelFinder(std::function<TunnelConnection*(const PeerID&)> finder) {
    findTunnel_ = std::move(finder);
  }

  // Opens a link to member when this agent's cluster peer id is the lower.
  void DialIfLower(const PeerID& member) {
    if (IsLower(member)) OpenSocket(member);
  }
  bool IsLower(const PeerID& member) const {
    return cluster_ != nullptr && cluster_->GetClusterPeerId() < member;
  }

  // A link to member over its current tunnel, unless one runs there already
  // or the tunnel's pool is paused.
  void OpenSocket(const PeerID& member) {
    auto record = members_.find(member);
    if (record == members_.end()) return;
    TunnelConnection* tunnel = FindTunnel(member);
    if (tunnel == nullptr) return;
    for (const std::vector<Link>* list : {&record->second.connected, &record->second.opening})
      for (const Link& link : *list)
        if (RunsOver(*link, tunnel)) return;
    Link link = ClusterTransferSocket::Create(tunnel->GetPool(), this, member, *linkConfig_);
    if (link == nullptr) return;
    link->MarkClusterKeyed();
    const ByteVector shareId =
        transfer_->folderKey != nullptr ? transfer_->folderKey->GetShareId() : ByteVector();
    if (tunnel->ConnectVirtualSocket(link.get(), TunnelCommand::kClusterTransfer, shareId,
                                     TunnelledSocket::Timeout::kNone) == nullptr)
      return;
    LogMessage(LogCategory::kCore, "CT[%R]: opening connection %p to %04X", Tag(), link.get(),
               member.ShortTag());
    record->second.opening.push_back(std::move(link));
  }

  // An accepted link from member, handed over on the core thread: an agent
  // that is no member, or a link that did not come over a tunnel keyed by
  // the cluster secret, has its link closed.
  void AddIncomingSocket(const PeerID& member, Link link) {
    if (link == nullptr) return;
    auto record = members_.find(member);
    if (record == members_.end() || link->GetRemotePeer() != member) return;
    if (!link->IsClusterKeyed()) {
      RefuseUnproven(member);
      return;
    }
    ClusterTransferSocket* placed = link.get();
    Place(record->second.connected, std::move(link), member);
    if (placed->GetListener() == nullptr) {
      placed->SetListener(this);
      // What arrived before the hand-over reaches this listener, in order.
      placed->DeliverMTCallbacks(true);
    }
  }

  void PipeConnectionOnState(PipeConnection<Pkt>* connection, DataPipe::State state,
                             const DataPipeError&) override {
    auto* link = static_cast<ClusterTransferSocket*>(connection);
    const PeerID member = link->GetRemotePeer();
    auto record = members_.find(member);
    if (record == members_.end()) return;
    Member& entry = record->second;
    if (state == DataPipe::kConnected) {
      Link held = Take(entry.opening, link);
      if (held != nullptr) Place(entry.connected, std::move(held), member);
      return;
    }
    if (state != DataPipe::kError) return;
    LogMessage(LogCategory::kCore, "CT[%R]: lost connection %p", Tag(), link);
    Link held = Take(entry.opening, link);
    if (held == nullptr) held = Take(entry.connected, link);
    if (held == nullptr) return;
    held->SetListener(nullptr);
    // A member that takes the link and drops it at once would make this a
    // loop over the network: the lower member dials again from a task that
    // runs at most every few seconds.
    if (entry.opening.empty() && entry.connected.empty() && IsLower(member) &&
        redialTask_ != nullptr)
      redialTask_->Schedule("lost connection");
  }

  // The lower member dials every member it has no link to.
  bool RunRedial() {
    for (const auto& [id, entry] : members_)
      if (entry.opening.empty() && entry.connected.empty()) DialIfLower(id);
    return true;
  }

  void PipeConnectionOnPacket(PipeConnection<Pkt>* connection, Pkt&& packet) override {
    auto* link = static_cast<ClusterTransferSocket*>(connection);
    const PeerID sender = link->GetRemotePeer();
    if (cluster_ == nullptr || members_.count(sender) == 0) return;
    if (!link->IsClusterKeyed()) {
      RefuseUnproven(sender);
      return;
    }
    // A request without its row of who may send it is taken from no one
    // (0 is no request).
    const bool listed =
        SenderRights::Find(SenderRights::Protocol::kClusterLink, packet.command) != nullptr;
    switch (listed ? packet.command : 0) {
      case static_cast<uint8_t>(Command::kJobStateQuery):
        if (IsLeader() && transfer_->HasPassedJobState(packet.Text()))
          link->SendText(Command::kJobStatePassed, std::string());
        return;
      case static_cast<uint8_t>(Command::kJobStatePassed):
        if (IsFollowedLeader(sender)) transfer_->OnLeaderPassedJobState();
        return;
      case static_cast<uint8_t>(Command::kKeepCopy):
        OnKeepCopyRequest(sender, packet);
        return;
      case static_cast<uint8_t>(Command::kStorageProbe):
        OnStorageProbeRequest(sender, packet);
        return;
      case static_cast<uint8_t>(Command::kStorageProbeResult):
        OnStorageProbeResult(sender, packet.Text());
        return;
      default:
        LogMessage(LogCategory::kCore, "CT[%R]: unsupported request %d", Tag(),
                   static_cast<int32_t>(packet.command));
        return;
    }
  }

  // ---- Job state relay.

  // A follower's job asks the leader whether it has passed state (the
  // leader answers with request 7 when it has).
  void SendJobStateToLeader(const std::string& state) {
    if (cluster_ == nullptr) return;
    const std::optional<PeerID> leader = cluster_->GetLeaderId();
    if (!leader.has_value() || *leader == cluster_->GetClusterPeerId()) return;
    if (ClusterTransferSocket* link = SendingLink(*leader))
      link->SendText(Command::kJobStateQuery, state);
  }

  // ---- Alignment with other clusters.

  // A peer that leads another cluster: while this agent leads its own (a
  // cluster without an election leads while it has no members) and the
  // cluster has a key, the cluster keeps an alignment for that cluster.
  void OfferAlignmentPeer(const RemoteClusterID& remote) {
    if (cluster_ == nullptr || remote.empty() || !cluster_->IsLeader()) return;
    if (cluster_->GetIdentity().GetKeyReference() == nullptr) return;
    cluster_->GetAlignment(remote);
  }
  // An accepted alignment connection from the leader opener of cluster
  // remote; released (closed) without a cluster.
  void OnAlignmentConnection(const PeerID& opener, const RemoteClusterID& remote,
                             std::shared_ptr<AlignmentConnection> connection) {
    if (cluster_ != nullptr) cluster_->OnAlignmentConnection(opener, remote, std::move(connection));
  }

  // ---- Gateway copies (kind "gws").

  // A complete file of this agent's folder: the members chosen by
  // gws_extra_file_copies (0: all) are asked to keep a copy of it. A copy
  // this agent keeps for another member is not passed on again.
  void RequestExtraCopies(const SyncFileEntry& entry) {
    if (GetClusterKind() != static_cast<int32_t>(ClusterKind::kGws)) return;
    if (!entry.IsNonEmptyFile() || !entry.HasAllPieces() || !transfer_->HasGatewayCache()) return;
    if (!entry.HasLocalOwner() && transfer_->IsGatewayCopy(entry)) return;
    BencEntity dict(BENC_DICT);
    transfer_->SerializeClusterEntry(entry, dict);
    std::vector<PeerID> chosen;
    chosen.reserve(members_.size());
    for (const auto& [id, record] : members_) chosen.push_back(id);
    // In byte order first, so that one seed gives one choice.
    std::sort(chosen.begin(), chosen.end());
    const int64_t wanted = transfer_->SettingsLevel().GetInt(TransferSettings::kGwsExtraFileCopies);
    if (wanted > 0 && static_cast<size_t>(wanted) < chosen.size()) {
      ShuffleMembers(chosen, static_cast<uint32_t>(std::rand()));
      chosen.resize(static_cast<size_t>(wanted));
    }
    for (const PeerID& id : chosen)
      if (ClusterTransferSocket* link = SendingLink(id))
        link->SendDict(dict.AsDict(), Pkt(Command::kKeepCopy), Pkt::kDictBufferSize);
  }

  // Fisher-Yates over the minimal standard generator (16807 modulo
  // 2^31 - 1) seeded with seed modulo 2^31 - 1, a seed of 0 taken as 1.
  static void ShuffleMembers(std::vector<PeerID>& ids, uint32_t seed) {
    constexpr uint64_t kModulus = 2147483647;
    uint64_t state = seed % kModulus;
    if (state == 0) state = 1;
    for (size_t i = ids.size(); i > 1; --i) {
      state = state * 16807 % kModulus;
      std::swap(ids[i - 1], ids[state % i]);
    }
  }

  // The job applying a remote entry: a created file that a member asked
  // this agent to keep is selected for download.
  bool ShouldSelectCachedEntry(const SyncFileEntry& entry) const {
    return GetClusterKind() == static_cast<int32_t>(ClusterKind::kGws) && entry.IsNonEmptyFile() &&
           entry.IsCreated(false) && transfer_->HasGatewayCache() &&
           transfer_->GatewayCacheWants(entry);
  }
  void SelectCachedEntry(SyncFileEntry& entry) {
    if (ShouldSelectCachedEntry(entry)) transfer_->SelectEntryForDownload(entry);
  }

  // ---- Same-storage check.

  // Leader: each member without a result that has a link gets the probe;
  // false while the probe is being made (the task runs again a second
  // later).
  bool RunLeaderProbe() {
    if (!IsLeader()) return true;
    bool pending = false;
    bool made = false;
    BencEntity dict;
    for (auto& [id, entry] : members_) {
      if (entry.probeDone) continue;
      pending = true;
      ClusterTransferSocket* link = Last(entry.connected);
      if (link == nullptr) continue;
      if (!made) {
        SameStorageCheckRequest request;
        if (!transfer_->GetSameStorageProbe(request)) return false;
        dict = Pkt::ProbeDict(request);
        made = true;
      }
      if (link->SendDict(dict.AsDict(), Pkt(Command::kStorageProbe), Pkt::kDictBufferSize))
        entry.probeAsked = true;
    }
    if (pending) leaderTask_->Schedule("retry");
    return true;
  }

  // Follower: the leader's probe is checked by the files controller; the
  // answer goes back once the check is complete.
  bool RunFollowerProbe() {
    const PeerID requester = followerRequest_.creator;
    if (!IsFollowedLeader(requester)) {
      LogMessage(LogCategory::kCore, "CT[%R]: cancelling probe task for %04X, not leader anymore",
                 Tag(), requester.ShortTag());
      return true;
    }
    const auto [complete, same] = transfer_->CheckStorageProbe(followerRequest_);
    if (!complete) return false;
    Member& entry = members_[requester];
    entry.probeDone = true;
    entry.probeSucceeded = same;
    const std::string error = same ? std::string() : std::string(Pkt::kDifferentStorage);
    LogMessage(LogCategory::kCore, "CT[%R]: same storage check complete with err=%s", Tag(),
               error.c_str());
    if (ClusterTransferSocket* link = Last(entry.connected))
      link->SendText(Command::kStorageProbeResult, error);
    return true;
  }

  const std::unordered_map<PeerID, Member>& GetMemberRecords() const { return members_; }
  const ScheduledTask* GetLeaderTask() const { return leaderTask_.get(); }
  const ScheduledTask* GetFollowerTask() const { return followerTask_.get(); }
  const ScheduledTask* GetRedialTask() const { return redialTask_.get(); }
  const SameStorageCheckRequest& GetFollowerRequest() const { return followerRequest_; }
  // Links and requests refused because the link proved no cluster secret.
  uint64_t GetUnprovenRefused() const { return unprovenRefused_; }

 private:
  void RefuseUnproven(const PeerID& sender) {
    ++unprovenRefused_;
    if (const uint64_t count = unprovenLines_.Count())
      LogMessage(LogCategory::kCore,
                 "CT[%R]: link in the name of %04X refused: it came over no tunnel of the "
                 "cluster's secret (%t since the last such line)",
                 Tag(), sender.ShortTag(), count);
  }

  const ByteVector* Tag() const { return &transfer_->GetLogTag(); }

  // Leading is never taken on trust from the peer: the cluster's lease
  // says it.
  bool IsFollowedLeader(const PeerID& id) const {
    if (cluster_ == nullptr || id == cluster_->GetClusterPeerId()) return false;
    const std::optional<PeerID> leader = cluster_->GetLeaderId();
    return leader.has_value() && *leader == id;
  }

  // A member asks this agent to keep a copy of one of its files: only a
  // peer of the transfer may, and only with one bencoded dictionary.
  void OnKeepCopyRequest(const PeerID& sender, const Pkt& packet) {
    if (transfer_->FindPeer(sender) == nullptr) return;
    bool parsed = false;
    BencEntity dict = packet.dataSize != 0
                          ? BencodedDict::Parse(packet.data.data, packet.dataSize, &parsed)
                          : BencEntity(BENC_DICT);
    if (!parsed) {
      LogMessage(LogCategory::kCore, "CT[%R]: keep-copy request from %04X is no dictionary", Tag(),
                 sender.ShortTag());
      return;
    }
    if (!transfer_->KeepGatewayCopy(sender, dict))
      LogMessage(LogCategory::kCore, "CT[%R]: failed to create FileEntry from received data",
                 Tag());
  }

  void OnStorageProbeRequest(const PeerID& sender, const Pkt& packet) {
    if (!IsFollowedLeader(sender)) {
      LogMessage(LogCategory::kCore,
                 "CT[%R]: ignore storage probe request from %04X, not my leader", Tag(),
                 sender.ShortTag());
      return;
    }
    std::optional<SameStorageCheckRequest> request =
        Pkt::ReadProbe(packet.data.data, packet.dataSize, sender);
    if (!request.has_value()) {
      LogMessage(LogCategory::kCore, "CT[%R]: storage probe request from %04X is no dictionary",
                 Tag(), sender.ShortTag());
      return;
    }
    followerRequest_ = std::move(*request);
    if (followerTask_ != nullptr) followerTask_->Schedule("leader request");
  }

  // Only an answer to a probe this leader sent counts: anything else could
  // mark a follower as checked.
  void OnStorageProbeResult(const PeerID& sender, const std::string& error) {
    auto record = members_.find(sender);
    if (!IsLeader() || record == members_.end() || !record->second.probeAsked) {
      LogMessage(LogCategory::kCore, "CT[%R]: unrequested storage probe result from %04X ignored",
                 Tag(), sender.ShortTag());
      return;
    }
    LogMessage(LogCategory::kCore, "CT[%R]: storage probe %s on %04X, err=%s", Tag(),
               error.empty() ? "succeeded" : "failed", sender.ShortTag(), error.c_str());
    Member& entry = record->second;
    entry.probeAsked = false;
    entry.probeDone = true;
    entry.probeSucceeded = error.empty();
    for (const auto& [id, other] : members_)
      if (!other.probeDone) return;
    transfer_->FinishSameStorageCheck();
    if (leaderTask_ != nullptr) leaderTask_->Cancel();
  }

  // Only the cluster's own tunnels carry the links: a member accepts no
  // other.
  TunnelConnection* FindTunnel(const PeerID& member) const {
    if (findTunnel_) return findTunnel_(member);
    return cluster_ != nullptr ? cluster_->GetMemberTunnel(member) : nullptr;
  }
  static bool RunsOver(ClusterTransferSocket& link, const DataPipe* tunnel) {
    if (tunnel == nullptr) return false;
    DataPipe* bottom = link.GetBottomPipe();
    return bottom != nullptr && bottom->GetLower() == tunnel;
  }
  // Over the member's current tunnel at the end (it sends), else in front.
  void Place(std::vector<Link>& list, Link link, const PeerID& member) {
    if (RunsOver(*link, FindTunnel(member)))
      list.push_back(std::move(link));
    else
      list.insert(list.begin(), std::move(link));
  }
  static Link Take(std::vector<Link>& list, const ClusterTransferSocket* link) {
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->get() != link) continue;
      Link held = std::move(*it);
      list.erase(it);
      return held;
    }
    return nullptr;
  }
  static ClusterTransferSocket* Last(const std::vector<Link>& list) {
    return list.empty() ? nullptr : list.back().get();
  }
  ClusterTransferSocket* SendingLink(const PeerID& member) {
    auto record = members_.find(member);
    return record != members_.end() ? Last(record->second.connected) : nullptr;
  }
  // Nothing the released links still deliver reaches this transfer.
  static void ReleaseLinks(std::unordered_map<PeerID, Member> records) {
    for (auto& [id, entry] : records) {
      for (Link& link : entry.connected) link->SetListener(nullptr);
      for (Link& link : entry.opening) link->SetListener(nullptr);
    }
  }

  // The transfer presents the agent's cluster peer id to its peers.
  void ChangeLocalPeerId() {
    const ClusterID& identity = cluster_->GetIdentity();
    clusterId_ = identity.GetRemoteClusterId();
    if (identity.GetKeyReference() == nullptr || transfer_->folderKey == nullptr) return;
    transfer_->folderKey->SetPeerID(identity.GetClusterPeerId());
    const std::string hex = identity.GetClusterPeerId().ToHex();
    LogMessage(LogCategory::kCore, "CL[%R]: change local peerid to %s for cluster %R",
               &identity.GetLogTag(), hex.c_str(), &identity.GetLogTag());
  }

  Transfer* transfer_;
  std::shared_ptr<ClusterT<Transfer>> cluster_;
  RemoteClusterID clusterId_;
  BencEntity savedConfig_{BENC_DICT};
  std::unordered_map<PeerID, Member> members_;
  std::unique_ptr<ScheduledTask> followerTask_;
  std::unique_ptr<ScheduledTask> leaderTask_;
  std::unique_ptr<ScheduledTask> redialTask_;
  // The leader's probe the follower task checks.
  SameStorageCheckRequest followerRequest_;
  DataPipeMessageThreadConfig* linkConfig_ = &DataPipeMessageThreadConfig::Default();
  std::function<TunnelConnection*(const PeerID&)> findTunnel_;
  uint64_t unprovenRefused_ = 0;
  LogThrottle unprovenLines_;
};

}  // namespace Scaleout
