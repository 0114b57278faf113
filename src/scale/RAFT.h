#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/PeerID.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "scale/ElectionTiming.h"
#include "scale/FullRaftTerm.h"
#include "scale/RAFTConnections.h"
#include "util/BencEntity.h"
#include "util/Bencoding.h"
#include "util/ParseBounds.h"
#include "util/ThreadTimer.h"
#include "util/ThreadTimerClock.h"
#include "util/ThreadTimerQueue.h"

namespace Scaleout {

// The id that keys the console witness's link and names its approvals.
inline PeerID WitnessPeerId() {
  return PeerID::BareKind22();
}

// The quorum of a cluster of the agent and otherMembers others, with or
// without the console as witness.
inline uint32_t ElectionQuorum(size_t otherMembers, bool witness) {
  if (otherMembers == 0) return 1;
  const size_t n = otherMembers + 1;
  return static_cast<uint32_t>((n + (witness ? 1 : 0)) / 2 + 1);
}

// The election of a cluster of kind "ha": a RAFT-style election without a
// log. A candidate asks every member (and the witness) to approve its term;
// a quorum makes it leader-elect and, one heartbeat later (three while an
// agent that a voter followed before has not approved it), leader. Every
// heartbeat opens a new term that a quorum must approve again, or the leader
// gives up. Terms below 256 are probe terms: a quorum there only moves the
// candidate on to a real term.
//
// Two rules on the monotonic clock keep two agents from leading at once:
//  - the lead lasts only while the last heartbeat (or vote request) that a
//    quorum approved was sent less than the shortest election timeout ago,
//    so a leader that was paused leads nothing until it is approved again;
//  - a member approves nothing for the longest election timeout plus three
//    heartbeats after its election starts, since votes live in memory and a
//    restarted member would otherwise vote twice in one term.
// And one keeps a stopped member from taking the lead back: an agent that
// ran nothing for longer than a lease (SIGSTOP, a stalled core thread) comes
// back a follower with a whole election timeout drawn anew, whatever its
// state and timers were, so the members that went on without it keep their
// leader.
// Approvals and configurations count only from current members (approvals
// also from the witness), and an agent that the configuration no longer
// lists takes part in nothing.
//
// Cluster provides: GetVersion, GetClusterPeerId, GetMemberSet (the others'
// cluster peer ids), HasWitness, GetLogTag, IsHealthy, OnBecameLeader,
// OnLostLeadership, NotifyLeaderChanged(previous, next), RaiseFailoverEvents,
// OnConfigFromPeer(dict), GetConfig, SendAlignmentUpdates,
// OnAlignmentUpdate(ids, count), GetTimerQueue (coarse timers), GetClock,
// RandomByte and MakeWitnessLink (null without a witness).
//
// Threads: the core thread; timers, messages and the witness's results all
// come there.
template <class Cluster>
class RAFT {
 public:
  enum State : uint8_t {
    kFollower = 1,
    kCandidate = 2,
    kLeader = 5,
    kLeaderElect1 = 6,
    kLeaderElect3 = 8,
  };

  explicit RAFT(Cluster& cluster) : cluster_(cluster) {
    self_ = cluster_.GetClusterPeerId();
    term_.version = cluster_.GetVersion();
    term_.term = self_.data()[PeerID::kSize - 1];
    members_ = cluster_.GetMemberSet();
    members_.insert(self_);
    quorum_ = Quorum();
    quietUntilMs_ =
        NowMs() +
        (2 * int64_t{GetElectionTimeout()} - 1 + 3 * int64_t{GetHeartbeatInterval()}) * 1000;
    watchedMs_ = NowMs();
    // Added before any election timer, so that it runs first in a pass.
    watch_ = cluster_.GetTimerQueue().Add(
        std::make_shared<CoarseThreadTimer>([this] { CheckStall(); }, 1, 1, cluster_.GetClock()));
    Restart();
  }
  ~RAFT() {
    state_ = kFollower;
    links_.clear();
    timer_.reset();
    watch_.reset();
  }
  RAFT(const RAFT&) = delete;
  RAFT& operator=(const RAFT&) = delete;

  // Starts anew: a cluster of the agent alone leads at the next tick, any
  // other starts a candidacy at once. The state is kept.
  void Restart() {
    if (!IsSelfMember()) return;
    if (OtherMemberCount() == 0) {
      votes_ = {self_};
      TakeLeadership();
    } else {
      ResetFollowerTimer(true);
    }
    if (cluster_.HasWitness()) {
      std::shared_ptr<IRAFTConnections> link = cluster_.MakeWitnessLink();
      if (link != nullptr) links_[WitnessPeerId()] = std::move(link);
    }
  }

  // A new configuration version with its member set (the agent included).
  void UpdateClusterVersion(uint64_t version, const std::set<PeerID>& members) {
    const bool wasMember = IsSelfMember();
    term_.version = version;
    members_ = members;
    for (auto it = links_.begin(); it != links_.end();) {
      if (members_.count(it->first) == 0 && !IsWitnessKey(it->first)) {
        it = links_.erase(it);
      } else {
        ++it;
      }
    }
    KeepMembers(requiredApprovals_);
    KeepMembers(votes_);
    KeepMembers(previous_);
    quorum_ = Quorum();
    if (leader_ && members_.count(*leader_) == 0) leader_.reset();
    if (votedFor_ && members_.count(*votedFor_) == 0) votedFor_.reset();
    if (!IsSelfMember()) {
      // No longer listed: the transfers hear that the lead is gone before
      // the election goes quiet.
      if (wasMember) LogMessage(LogCategory::kCore, "CL[%R]: this agent left the cluster", Tag());
      if (IsLeaderState()) cluster_.OnLostLeadership();
      state_ = kFollower;
      timer_.reset();
      return;
    }
    if (!wasMember) {
      Restart();
      return;
    }
    if (state_ == kCandidate) {
      RequestVotes();
    } else if (IsLeaderState()) {
      if (state_ != kLeader && state_ < kLeaderElect3) ++state_;
      SendLeaderHeartbeat();
      ArmHeartbeatTimer(GetHeartbeatInterval());
    }
  }

  // Links of members (and of the witness), as the cluster makes and drops
  // them.
  void SetLink(const PeerID& peer, std::shared_ptr<IRAFTConnections> link) {
    links_[peer] = std::move(link);
  }
  void RemoveLink(const PeerID& peer) { links_.erase(peer); }
  std::shared_ptr<IRAFTConnections> GetLink(const PeerID& peer) const {
    auto it = links_.find(peer);
    return it != links_.end() ? it->second : nullptr;
  }
  // A member whose last link went: its approval of the current term is gone
  // with it.
  void DropApproval(const PeerID& peer) { votes_.erase(peer); }

  void OnMessage(const PeerID& peer, const RaftMessage& message) {
    CheckStall();
    auto link = links_.find(peer);
    if (link == links_.end() || link->second == nullptr) return;
    if (!IsMemberOrWitness(peer)) {
      LogMessage(LogCategory::kCore, "CL[%R]: ignoring command %u from %04X, not a member", Tag(),
                 message.command, peer.ShortTag());
      return;
    }
    const FullRaftTerm& t = message.term;
    switch (static_cast<RaftCommand>(message.command)) {
      case RaftCommand::kLeaderHeartbeat:
      case RaftCommand::kLeaderElectHeartbeat:
        OnHeartbeat(peer, t,
                    message.command == static_cast<uint32_t>(RaftCommand::kLeaderElectHeartbeat));
        return;
      case RaftCommand::kVoteRequest:
        OnVoteRequest(peer, t);
        return;
      case RaftCommand::kVoteReply:
        OnVoteReply(peer, t, ReadIds(message.payload));
        return;
      case RaftCommand::kAlignmentUpdate:
        OnAlignmentUpdate(peer, message.payload);
        return;
      case RaftCommand::kConfig:
        OnConfig(peer, message.payload);
        return;
      case RaftCommand::kConfigRequest:
        CheckConfigVersion(peer, FullRaftTerm{0, t.term});
        return;
      case RaftCommand::kVeto:
        OnVeto(peer, t);
        return;
    }
    LogMessage(LogCategory::kCore, "CL[%R]: dropping unknown command %u from %04X", Tag(),
               message.command, peer.ShortTag());
  }

  // The witness's answer, as a vote reply of the witness.
  void OnWitnessResult(const FullRaftTerm& term, const std::vector<PeerID>& previous) {
    CheckStall();
    OnVoteReply(WitnessPeerId(), term, previous);
  }

  // Leader state, and the lead's last quorum approval recent enough that no
  // other agent can have been approved since.
  bool IsLeader() const {
    return state_ == kLeader && leaseStartMs_.has_value() && NowMs() - *leaseStartMs_ < LeaseMs();
  }
  uint8_t GetState() const { return state_; }
  // Leader or counting heartbeats down to the lead.
  bool IsLeaderOrElect() const { return IsLeaderState(); }
  const FullRaftTerm& GetTerm() const { return term_; }
  const std::optional<PeerID>& GetLeader() const { return leader_; }
  uint32_t GetQuorum() const { return Quorum(); }
  // The approvals the current lead rests on.
  const std::set<PeerID>& GetLeaseVoters() const { return leaseVoters_; }

 private:
  bool IsLeaderState() const { return state_ == kLeader || state_ >= kLeaderElect1; }
  bool IsSelfMember() const { return members_.count(self_) != 0; }
  size_t OtherMemberCount() const { return members_.size() - (IsSelfMember() ? 1 : 0); }
  uint32_t Quorum() const { return ElectionQuorum(OtherMemberCount(), cluster_.HasWitness()); }
  bool IsMemberOrWitness(const PeerID& peer) const {
    if (peer == self_) return false;
    if (members_.count(peer) != 0) return true;
    return cluster_.HasWitness() && peer == WitnessPeerId();
  }
  static bool IsWitnessKey(const PeerID& peer) {
    const uint8_t kind = peer.data()[0];
    return kind >= 0x20 && (kind & 0x0F) == 2;
  }
  void KeepMembers(std::set<PeerID>& ids) const {
    for (auto it = ids.begin(); it != ids.end();) {
      it = members_.count(*it) == 0 && !(cluster_.HasWitness() && *it == WitnessPeerId())
               ? ids.erase(it)
               : std::next(it);
    }
  }
  const ByteVector* Tag() const { return &cluster_.GetLogTag(); }
  int64_t NowMs() const { return cluster_.GetClock().MonotonicMs(); }
  // The shortest election timeout.
  static int64_t LeaseMs() { return (int64_t{GetElectionTimeout()} + 1) * 1000; }

  template <class Function>
  void ForEachLink(Function function) {
    // A send may not change the links, but copy the pointers anyway so that
    // a link that drops itself cannot end the walk.
    std::vector<std::shared_ptr<IRAFTConnections>> links;
    for (auto& [peer, link] : links_)
      if (link != nullptr) links.push_back(link);
    for (auto& link : links) function(*link);
  }
  IRAFTConnections* LinkOf(const PeerID& peer) {
    auto it = links_.find(peer);
    return it != links_.end() ? it->second.get() : nullptr;
  }

  int32_t DrawElectionTimeout() {
    const int32_t base = GetElectionTimeout();
    int32_t extra = base > 0 ? cluster_.RandomByte() % base : 0;
    if (extra == 0) extra = 1;
    return base + extra;
  }

  void ArmOneShot(int32_t seconds, void (RAFT::*step)()) {
    timer_ = cluster_.GetTimerQueue().Add(std::make_shared<CoarseThreadTimer>(
        [this, step] { (this->*step)(); }, seconds, 0, cluster_.GetClock()));
  }
  void ArmHeartbeatTimer(int32_t firstDelay) {
    timer_ = cluster_.GetTimerQueue().Add(std::make_shared<CoarseThreadTimer>(
        [this] { CheckReapproval(); }, firstDelay, GetHeartbeatInterval(), cluster_.GetClock()));
  }

  void ResetFollowerTimer(bool zero) {
    const int32_t timeout = zero ? 0 : DrawElectionTimeout();
    LogMessage(LogCategory::kCore, "CL[%R]: follower set election timeout=%d sec", Tag(), timeout);
    ArmOneShot(timeout, &RAFT::StartCandidacy);
  }
  void StartCandidacy() { EnterCandidateState(false); }

  // Called by the watch every second and before each message: a gap of more
  // than a lease since the last call means the agent ran nothing meanwhile.
  // What it held or approved before has lapsed and the others may have gone
  // on without it; its armed timers would fire at once.
  void CheckStall() {
    const int64_t now = NowMs();
    const int64_t stopped = now - watchedMs_;
    watchedMs_ = now;
    if (stopped <= LeaseMs() || !IsSelfMember()) return;
    LogMessage(LogCategory::kCore, "CL[%R]: ran nothing for %lld ms, rejoining as a follower",
               Tag(), static_cast<long long>(stopped));
    if (state_ == kLeader) cluster_.OnLostLeadership();
    state_ = kFollower;
    votes_ = {self_};
    leaseStartMs_.reset();
    ResetFollowerTimer(false);
  }

  // The current term's approvals reached the quorum: the lead may last from
  // the time the term was opened.
  void NoteQuorum() {
    if (votes_.size() < quorum_) return;
    leaseStartMs_ = termOpenedMs_;
    leaseVoters_ = votes_;
  }

  void EnterCandidateState(bool keepRequired) {
    if (!IsSelfMember()) return;
    votedFor_.reset();
    if (leader_) {
      const std::optional<PeerID> old = leader_;
      leader_.reset();
      cluster_.NotifyLeaderChanged(old, std::nullopt);
    } else if (state_ == kLeader) {
      cluster_.OnLostLeadership();
    }
    ++term_.term;
    votes_ = {self_};
    if (!keepRequired) requiredApprovals_.clear();
    quorum_ = Quorum();
    leaseStartMs_.reset();
    const int32_t timeout = DrawElectionTimeout();
    termOpenedMs_ = NowMs();
    witnessAsked_ = false;
    RequestVotes();
    LogMessage(LogCategory::kCore, "CL[%R]: candidate term=%s timeout=%d sec, quorum=%d", Tag(),
               term_.ToString().c_str(), timeout, static_cast<int>(quorum_));
    ArmOneShot(timeout, &RAFT::StartCandidacy);
    state_ = kCandidate;
    failover_ = true;
  }

  // The members are asked at once, the witness only once its approval
  // would complete the quorum: an agent cut off from the members would
  // otherwise take the witness's backing of each new term before the
  // members' own candidate could, and hold up their election.
  void RequestVotes() {
    std::vector<std::shared_ptr<IRAFTConnections>> links;
    for (auto& [peer, link] : links_)
      if (link != nullptr && !IsWitnessKey(peer)) links.push_back(link);
    for (auto& link : links) link->SendVoteRequest(term_);
    if (witnessAsked_) {
      if (IRAFTConnections* witness = LinkOf(WitnessPeerId())) witness->SendVoteRequest(term_);
      return;
    }
    AskWitnessWhenDecisive();
  }
  void AskWitnessWhenDecisive() {
    if (witnessAsked_ || !cluster_.HasWitness()) return;
    if (votes_.size() + 1 < quorum_) return;
    IRAFTConnections* witness = LinkOf(WitnessPeerId());
    if (witness == nullptr) return;
    witnessAsked_ = true;
    witness->SendVoteRequest(term_);
  }

  void TakeLeadership() {
    const bool all = std::includes(votes_.begin(), votes_.end(), requiredApprovals_.begin(),
                                   requiredApprovals_.end());
    state_ = all ? kLeaderElect1 : kLeaderElect3;
    NoteQuorum();
    LogMessage(LogCategory::kCore, "CL[%R]: will be the leader in %d heartbeats", Tag(),
               all ? 1 : 3);
    ArmHeartbeatTimer(0);
  }

  void CheckReapproval() {
    if (!IsLeaderState()) return;
    if (votes_.size() < Quorum()) {
      LogMessage(LogCategory::kCore,
                 "CL[%R]: leader term %d was not re-approved in time, giving up leadership", Tag(),
                 static_cast<int>(term_.term));
      EnterCandidateState(false);
      return;
    }
    SendLeaderHeartbeat();
  }

  void SendLeaderHeartbeat() {
    bool tookLead = false;
    if (state_ >= kLeaderElect1) {
      --state_;
      if (state_ < kLeaderElect1) {
        state_ = kLeader;
        tookLead = true;
        LogMessage(LogCategory::kCore, "CL[%R]: taking the lead", Tag());
        requiredApprovals_.clear();
        previous_.clear();
        reapproved_ = term_;
        cluster_.OnBecameLeader();
        if (failover_) cluster_.RaiseFailoverEvents();
        failover_ = true;
      }
    }
    ++term_.term;
    votes_ = {self_};
    quorum_ = Quorum();
    if (OtherMemberCount() > 0 && !cluster_.IsHealthy()) {
      LogMessage(LogCategory::kCore, "CL[%R]: rejecting leadership for unhealthy cluster", Tag());
      term_.term = term_.term > 10 ? term_.term - 10 : 0;
      if (state_ == kLeader) cluster_.OnLostLeadership();
      state_ = kFollower;
      leaseStartMs_.reset();
      Restart();
      return;
    }
    termOpenedMs_ = NowMs();
    NoteQuorum();
    LogMessage(LogCategory::kCore, "CL[%R]: sending leader heartbeat term=%s", Tag(),
               term_.ToString().c_str());
    const bool leader = state_ == kLeader;
    ForEachLink([&](IRAFTConnections& link) { link.SendHeartbeat(leader, term_); });
    if (tookLead) cluster_.SendAlignmentUpdates();
  }

  // Whether this agent may approve terms yet.
  bool MayApprove() const { return NowMs() >= quietUntilMs_; }

  void ApproveTerm(const PeerID& peer, const FullRaftTerm& t, bool dropOldLeader) {
    if (state_ == kLeader) cluster_.OnLostLeadership();
    if (leader_) {
      if (*leader_ != peer) previous_ = {*leader_};
      if (dropOldLeader) DropLeader(false);
    } else if (votedFor_ && *votedFor_ != peer) {
      previous_.insert(*votedFor_);
    }
    votedFor_ = peer;
    term_ = t;
    state_ = kFollower;
    leaseStartMs_.reset();
    ResetFollowerTimer(false);
    failover_ = true;
    if (IRAFTConnections* link = LinkOf(peer)) link->SendVoteReply(t, previous_);
  }

  void DropLeader(bool wasLeader) {
    votedFor_.reset();
    if (leader_) {
      const std::optional<PeerID> old = leader_;
      leader_.reset();
      cluster_.NotifyLeaderChanged(old, std::nullopt);
    } else if (wasLeader) {
      cluster_.OnLostLeadership();
    }
  }

  // Refuses, with a line, what MayApprove does not allow.
  bool RefuseApproval(const PeerID& peer, const FullRaftTerm& t) {
    if (MayApprove()) return false;
    LogMessage(LogCategory::kCore, "CL[%R]: not approving term=%s of %04X yet", Tag(),
               t.ToString().c_str(), peer.ShortTag());
    return true;
  }

  void OnVoteRequest(const PeerID& peer, const FullRaftTerm& t) {
    if (CheckConfigVersion(peer, t)) return;
    const uint32_t c = term_.term;
    if (c < t.term) {
      if (RefuseApproval(peer, t)) return;
      LogMessage(LogCategory::kCore,
                 "CL[%R]: approve vote request from %04X on new term=%s, switch to follower", Tag(),
                 peer.ShortTag(), t.ToString().c_str());
      ApproveTerm(peer, t, true);
      return;
    }
    if (state_ == kFollower) {
      if (c > t.term) {
        LogMessage(LogCategory::kCore, "CL[%R]: veto vote req on term=%s from peer=%04X", Tag(),
                   t.ToString().c_str(), peer.ShortTag());
        if (IRAFTConnections* link = LinkOf(peer)) link->SendVeto(t);
        return;
      }
      if (votedFor_ && *votedFor_ == peer) {
        if (RefuseApproval(peer, t)) return;
        LogMessage(LogCategory::kCore,
                   "CL[%R]: repeating approve vote request from %04X on term=%s, remain a follower",
                   Tag(), peer.ShortTag(), t.ToString().c_str());
        ApproveTerm(peer, t, true);
        return;
      }
    }
    LogMessage(LogCategory::kCore, "CL[%R]: reject vote request from %04X term=%s, current term=%s",
               Tag(), peer.ShortTag(), t.ToString().c_str(), term_.ToString().c_str());
  }

  void OnHeartbeat(const PeerID& peer, const FullRaftTerm& t, bool leaderElect) {
    if (CheckConfigVersion(peer, t)) {
      if (!leaderElect && t.version > term_.version) EnterOldVersionCandidateState();
      return;
    }
    if (term_.term < t.term) {
      if (RefuseApproval(peer, t)) return;
      ApproveTerm(peer, t, false);
      if (leaderElect) return;
      if (leader_ && *leader_ == peer) {
        previous_.clear();
      } else {
        LogMessage(LogCategory::kCore, "CL[%R]: following new leader %04X term=%s", Tag(),
                   peer.ShortTag(), t.ToString().c_str());
        const std::optional<PeerID> old = leader_;
        leader_ = peer;
        cluster_.NotifyLeaderChanged(old, leader_);
      }
      return;
    }
    LogMessage(LogCategory::kCore,
               "CL[%R]: got heartbeat from stale leader %04X term=%s, current=%s, ignore", Tag(),
               peer.ShortTag(), t.ToString().c_str(), term_.ToString().c_str());
  }

  void EnterOldVersionCandidateState() {
    DropLeader(state_ == kLeader);
    votes_ = {self_};
    requiredApprovals_.clear();
    quorum_ = 2 * Quorum();
    leaseStartMs_.reset();
    const int32_t timeout = DrawElectionTimeout();
    LogMessage(LogCategory::kCore, "CL[%R]: old candidate term=%s timeout=%d sec, quorum=%d", Tag(),
               term_.ToString().c_str(), timeout, static_cast<int>(quorum_));
    ArmOneShot(timeout, &RAFT::StartCandidacy);
    state_ = kCandidate;
  }

  bool CheckConfigVersion(const PeerID& peer, const FullRaftTerm& t) {
    if (t.version > term_.version) {
      LogMessage(LogCategory::kCore, "CL[%R]: requesting config v=%s from %04X", Tag(),
                 std::to_string(t.version).c_str(), peer.ShortTag());
      if (IRAFTConnections* link = LinkOf(peer)) link->SendConfigRequest(t);
      return true;
    }
    if (t.version == term_.version) return false;
    IRAFTConnections* link = LinkOf(peer);
    if (link != nullptr && link->SendConfig(term_.version, cluster_.GetConfig())) {
      LogMessage(LogCategory::kCore, "CL[%R]: sending config v=%s to %04X", Tag(),
                 std::to_string(term_.version).c_str(), peer.ShortTag());
      if (IsLeaderState()) {
        link->SendHeartbeat(state_ == kLeader, term_);
      } else if (state_ == kCandidate) {
        link->SendVoteRequest(term_);
      }
    }
    return true;
  }

  void OnVoteReply(const PeerID& peer, const FullRaftTerm& t, const std::vector<PeerID>& list) {
    if (!(t == term_) || votes_.count(peer) != 0) return;
    if (!IsMemberOrWitness(peer)) return;
    votes_.insert(peer);
    LogMessage(LogCategory::kCore, "CL[%R]: peer %04X approved my vote for term=%s", Tag(),
               peer.ShortTag(), t.ToString().c_str());
    for (const PeerID& id : list) {
      if (!IsMemberOrWitness(id) && id != self_) continue;
      LogMessage(LogCategory::kCore, "CL[%R]: peer %04X requires approval from %04X too", Tag(),
                 peer.ShortTag(), id.ShortTag());
      requiredApprovals_.insert(id);
    }
    requiredApprovals_.erase(peer);
    switch (state_) {
      case kCandidate:
        if (votes_.size() < Quorum()) {
          AskWitnessWhenDecisive();
          return;
        }
        if (term_.term < FullRaftTerm::kFirstRealTerm) {
          term_.term = FullRaftTerm::kFirstRealTerm;
          EnterCandidateState(true);
          failover_ = false;
          return;
        }
        TakeLeadership();
        return;
      case kLeader:
        previous_.clear();
        reapproved_ = term_;
        NoteQuorum();
        return;
      case kFollower:
        return;
      default:
        NoteQuorum();
        if (std::includes(votes_.begin(), votes_.end(), requiredApprovals_.begin(),
                          requiredApprovals_.end())) {
          if (state_ == kLeaderElect1) return;
          LogMessage(LogCategory::kCore, "CL[%R]: got all required votes", Tag());
          TakeLeadership();
        }
        return;
    }
  }

  void OnAlignmentUpdate(const PeerID& peer, const ByteVector& payload) {
    if (IsLeaderState()) {
      LogMessage(LogCategory::kCore,
                 "CL[%R]: ignoring alignment update from peer %04X, i'm a leader", Tag(),
                 peer.ShortTag());
      return;
    }
    if (leader_ && *leader_ == peer) {
      cluster_.OnAlignmentUpdate(payload.data(), payload.size() / PeerID::kSize);
      return;
    }
    LogMessage(LogCategory::kCore,
               "CL[%R]: ignoring alignment update from peer %04X, leader is %04X", Tag(),
               peer.ShortTag(), leader_ ? leader_->ShortTag() : 0);
  }

  void OnConfig(const PeerID& peer, const ByteVector& payload) {
    BencEntity config;
    const char* begin = reinterpret_cast<const char*>(payload.data());
    const char* end = begin + payload.size();
    if (payload.empty() ||
        Bencoding::Parse(begin, config, end, ParseBounds::kPeerPacket.treeBytes) != end ||
        !config.IsDict()) {
      LogMessage(LogCategory::kCore, "CL[%R]: dropping configuration from %04X, not one dictionary",
                 Tag(), peer.ShortTag());
      return;
    }
    const int64_t version = config.AsDict().GetInt64("v", 0);
    if (version <= 0 || static_cast<uint64_t>(version) <= term_.version) return;
    LogMessage(LogCategory::kCore, "CL[%R]: updating config from peer %04X", Tag(),
               peer.ShortTag());
    // Last: a configuration that leaves this agent out destroys the election.
    cluster_.OnConfigFromPeer(config);
  }

  void OnVeto(const PeerID& peer, const FullRaftTerm& t) {
    if (!(t == term_)) return;
    if (IsLeaderState()) EnterCandidateState(true);
    LogMessage(LogCategory::kCore, "CL[%R]: peer %04X vetoes my term=%s", Tag(), peer.ShortTag(),
               term_.ToString().c_str());
    requiredApprovals_.insert(peer);
  }

  static std::vector<PeerID> ReadIds(const ByteVector& payload) {
    std::vector<PeerID> ids;
    for (size_t at = 0; at + PeerID::kSize <= payload.size(); at += PeerID::kSize)
      ids.push_back(PeerID::FromBytes(payload.data() + at, PeerID::kSize));
    return ids;
  }

  Cluster& cluster_;
  PeerID self_;
  std::shared_ptr<CoarseThreadTimer> timer_;
  // Every second, CheckStall.
  std::shared_ptr<CoarseThreadTimer> watch_;
  FullRaftTerm term_;
  std::set<PeerID> votes_;
  std::set<PeerID> requiredApprovals_;
  uint32_t quorum_ = 1;
  std::optional<PeerID> leader_;
  std::optional<PeerID> votedFor_;
  std::set<PeerID> previous_;
  FullRaftTerm reapproved_;
  std::map<PeerID, std::shared_ptr<IRAFTConnections>> links_;
  uint8_t state_ = kFollower;
  bool failover_ = true;
  // The witness was asked to approve the current candidacy.
  bool witnessAsked_ = false;
  // This agent itself and the members, as the configuration lists them.
  std::set<PeerID> members_;
  // Monotonic milliseconds: when the current term was opened, when the lead
  // began to rest on its last quorum, until when nothing is approved after
  // the start, and when CheckStall last ran.
  int64_t termOpenedMs_ = 0;
  std::optional<int64_t> leaseStartMs_;
  std::set<PeerID> leaseVoters_;
  int64_t quietUntilMs_ = 0;
  int64_t watchedMs_ = 0;
};

}  // namespace Scaleout
