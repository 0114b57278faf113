#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/FakeTimerClock.h"
#include "core/PeerID.h"
#include "scale/RAFT.h"
#include "util/BencEntity.h"
#include "util/ThreadTimerQueue.h"

// A deterministic run of N election objects in one thread: each agent has a
// fake cluster with its own coarse timer queue and clock, all moved together
// (a paused agent's core second stays behind until it runs again), and
// their links are a message queue that can drop, delay (and so reorder) and
// partition. An optional witness approves one agent's terms at a time, and
// another's only once it has not approved the first for a whole lease. After
// every delivered message and every timer run the invariants are checked:
// never two agents leading at once, at most one leader per term, every lead
// resting on a quorum of members; the first violation is kept.
class RaftSimulator {
 public:
  struct Node;
  using Election = Scaleout::RAFT<Node>;

  // The fake cluster of one agent.
  struct Node {
    RaftSimulator* sim = nullptr;
    size_t index = 0;
    PeerID id;
    std::set<PeerID> members;
    ByteVector tag;
    FakeTimerClock clock;
    std::unique_ptr<ThreadTimerQueue> queue;
    uint64_t version = 1;
    BencEntity config{BENC_DICT};
    bool healthy = true;
    bool paused = false;
    int becameLeader = 0;
    int lostLeadership = 0;
    std::optional<PeerID> followed;
    std::unique_ptr<Election> election;

    uint64_t GetVersion() const { return version; }
    const PeerID& GetClusterPeerId() const { return id; }
    std::set<PeerID> GetMemberSet() const { return members; }
    bool HasWitness() const { return sim->witness_; }
    const ByteVector& GetLogTag() const { return tag; }
    bool IsHealthy() const { return healthy; }
    void OnBecameLeader() { ++becameLeader; }
    void OnLostLeadership() { ++lostLeadership; }
    void NotifyLeaderChanged(const std::optional<PeerID>&, const std::optional<PeerID>& next) {
      followed = next;
    }
    void RaiseFailoverEvents() {}
    void OnConfigFromPeer(const BencodedDict& dict);
    const BencodedDict& GetConfig() const { return config; }
    void SendAlignmentUpdates() {}
    void OnAlignmentUpdate(const uint8_t*, size_t) {}
    ThreadTimerQueue& GetTimerQueue() { return *queue; }
    const ThreadTimerClock& GetClock() const { return clock; }
    uint8_t RandomByte() { return static_cast<uint8_t>(sim->rng_()); }
    std::shared_ptr<Scaleout::IRAFTConnections> MakeWitnessLink();
  };

  // agents: the ids end in 1, 2, ...; with a witness the quorum counts it.
  RaftSimulator(size_t agents, bool witness, uint32_t seed);
  ~RaftSimulator();

  // Runs in steps of 100 ms; the coarse timers of agents not paused run at
  // each whole second, once their core second is refreshed. Messages come
  // before the timers: an agent resumed takes in what waited for it with
  // the core second it had when it was paused, as a stopped core thread
  // does.
  void RunSeconds(int seconds);
  // Runs until some agent leads (true) or the bound passes.
  bool RunUntilLeader(int boundSeconds);

  void Partition(size_t a, size_t b);
  // Cuts the agent off from every other agent (not from the witness).
  void Isolate(size_t a);
  void HealAll();
  void SetDropPercent(int percent) { dropPercent_ = percent; }
  void SetMaxDelayMs(int ms) { maxDelayMs_ = ms; }
  // A paused agent runs no timer and receives nothing until resumed (its
  // monotonic clock goes on); what was sent to it waits.
  void Pause(size_t i) { nodes_[i]->paused = true; }
  void Resume(size_t i) { nodes_[i]->paused = false; }
  // The agent's process starts again: a new election, votes forgotten.
  void Restart(size_t i);
  // Gives agent i a link to peer, which is no agent: what goes there is
  // lost.
  void AddStrangerLink(size_t i, const PeerID& peer);
  // A message to agent i as if from peer (which need not be an agent).
  void Inject(size_t to, const PeerID& from, const Scaleout::RaftMessage& message);

  Node& GetNode(size_t i) { return *nodes_[i]; }
  Election& GetElection(size_t i) { return *nodes_[i]->election; }
  size_t Size() const { return nodes_.size(); }
  // The agents whose IsLeader holds now.
  std::vector<size_t> Leaders() const;
  const std::string& FirstViolation() const { return violation_; }
  // Messages sent so far, by command.
  size_t SentCount(uint32_t command) const;
  // The vote requests agent i sent the witness so far.
  size_t WitnessVoteRequests(size_t i) const {
    auto it = witnessAsks_.find(i);
    return it != witnessAsks_.end() ? it->second : 0;
  }

 private:
  class Link;
  struct Event {
    size_t to;
    PeerID from;
    Scaleout::RaftMessage message;
    bool witnessResult = false;
  };
  static constexpr size_t kWitness = SIZE_MAX;
  static constexpr size_t kNowhere = SIZE_MAX - 1;

  void Post(size_t from, size_t to, Scaleout::RaftMessage message);
  void Deliver(Event& event);
  void ToWitness(size_t from, const Scaleout::RaftMessage& message);
  bool Cut(size_t a, size_t b) const;
  void Check();

  // The messages' and the witness's time, which every agent's clock
  // follows.
  FakeTimerClock clock_;
  std::mt19937 rng_;
  bool witness_;
  std::vector<std::unique_ptr<Node>> nodes_;
  std::multimap<int64_t, Event> events_;
  std::set<std::pair<size_t, size_t>> cuts_;
  int dropPercent_ = 0;
  int maxDelayMs_ = 50;
  std::map<uint32_t, size_t> sent_;
  std::map<size_t, size_t> witnessAsks_;
  // The witness's current choice and when it last approved it.
  std::optional<size_t> witnessChoice_;
  int64_t witnessApprovedMs_ = 0;
  std::map<std::pair<uint64_t, uint32_t>, size_t> leaderOfTerm_;
  std::string violation_;
};
