/*
 * Plays the network, the clock and the witness for a set of election objects, all in the caller's
 * thread. What an election sends goes through its Link to Post, which drops it or files it in
 * events_ under a due time. RunSeconds moves the clocks, hands due events to Deliver and then runs
 * the timers. Check follows each delivery and each timer run. Drops, delays and the nodes' random
 * bytes are drawn from one seeded generator, so an added or removed draw changes the rest of a
 * run.
 */
#include "support/RaftSimulator.h"

#include <cstdio>

#include "util/Bencoding.h"

using Scaleout::FullRaftTerm;
using Scaleout::RaftCommand;
using Scaleout::RaftMessage;

// A member's (or the witness's) link: what is sent becomes a queued message.
class RaftSimulator::Link final : public Scaleout::IRAFTConnections {
 public:
  Link(RaftSimulator& sim, size_t from, size_t to, PeerID toId)
      : sim_(sim), from_(from), to_(to), toId_(toId) {}

  void SendHeartbeat(bool leader, const FullRaftTerm& term) override {
    Send(leader ? RaftCommand::kLeaderHeartbeat : RaftCommand::kLeaderElectHeartbeat, term, {});
  }
  void SendVoteRequest(const FullRaftTerm& term) override {
    Send(RaftCommand::kVoteRequest, term, {});
  }
  void SendVoteReply(const FullRaftTerm& term, const std::set<PeerID>& previous) override {
    ByteVector ids;
    // The receiver's own id is left out. The others are packed end to end with no count, so the
    // payload's length tells how many there are.
    for (const PeerID& id : previous)
      if (id != toId_) ids.insert(ids.end(), id.data(), id.data() + PeerID::kSize);
    Send(RaftCommand::kVoteReply, term, std::move(ids));
  }
  void SendVeto(const FullRaftTerm& term) override { Send(RaftCommand::kVeto, term, {}); }
  void SendConfigRequest(const FullRaftTerm& term) override {
    Send(RaftCommand::kConfigRequest, term, {});
  }
  bool SendConfig(uint64_t version, const BencodedDict& config) override {
    // A version goes out once per link: a second call with version 3 posts nothing and returns
    // false. Restart builds new links, which start with an empty set.
    if (!sentVersions_.insert(version).second) return false;
    Send(RaftCommand::kConfig, FullRaftTerm{version, 0},
         Bencoding::Serialize(config.AsEntity()));
    return true;
  }

 private:
  void Send(RaftCommand command, const FullRaftTerm& term, ByteVector payload) {
    RaftMessage message;
    message.command = static_cast<uint32_t>(command);
    message.term = term;
    message.payload = std::move(payload);
    sim_.Post(from_, to_, std::move(message));
  }

  RaftSimulator& sim_;
  size_t from_;
  size_t to_;
  PeerID toId_;
  std::set<uint64_t> sentVersions_;
};

void RaftSimulator::Node::OnConfigFromPeer(const BencodedDict& dict) {
  const int64_t v = dict.GetInt64("v", 0);
  config = BencEntity(dict.AsEntity());
  version = static_cast<uint64_t>(v);
  // members leaves out the agent itself, but the election is given the whole cluster. config and
  // version are already replaced here, so the node answers with the new ones if asked during the
  // update.
  std::set<PeerID> all = members;
  all.insert(id);
  election->UpdateClusterVersion(version, all);
}

std::shared_ptr<Scaleout::IRAFTConnections> RaftSimulator::Node::MakeWitnessLink() {
  return std::make_shared<Link>(*sim, index, kWitness, Scaleout::WitnessPeerId());
}

namespace {

// Agent ids differ only in the last byte: index 0 ends in 1, index 2 in 3. They are distinct for
// up to 256 agents.
PeerID AgentId(size_t i) {
  uint8_t bytes[PeerID::kSize] = {};
  bytes[0] = 0x24;
  for (size_t b = 1; b < 10; ++b) bytes[b] = 0x5A;
  bytes[18] = 0x10;
  bytes[19] = static_cast<uint8_t>(i + 1);
  return PeerID::FromBytes(bytes, sizeof bytes);
}

}  // namespace

RaftSimulator::RaftSimulator(size_t agents, bool witness, uint32_t seed)
    : rng_(seed), witness_(witness) {
  for (size_t i = 0; i < agents; ++i) {
    auto node = std::make_unique<Node>();
    node->sim = this;
    node->index = i;
    node->id = AgentId(i);
    const std::string tag = "5A5A";
    node->tag.assign(tag.begin(), tag.end());
    node->queue = std::make_unique<ThreadTimerQueue>(node->clock);
    node->config.InsertInt64("v", 1);
    nodes_.push_back(std::move(node));
  }
  // The member sets are complete before the first Restart, because an election receives its node
  // when built and can ask for them from then on.
  for (auto& node : nodes_)
    for (auto& other : nodes_)
      if (other != node) node->members.insert(other->id);
  for (size_t i = 0; i < agents; ++i) Restart(i);
}

RaftSimulator::~RaftSimulator() {
  // events_ and the other maps are declared after nodes_ and so are destroyed before it. Ending
  // the elections here means their links still refer to a whole simulator.
  for (auto& node : nodes_) node->election.reset();
}

void RaftSimulator::Restart(size_t i) {
  Node& node = *nodes_[i];
  // Without this reset, the assignment below would build the new election while the old one still
  // existed. The node's clock, timer queue, config and version carry over, and so do messages
  // already queued for it; links from AddStrangerLink do not.
  node.election.reset();
  node.election = std::make_unique<Election>(node);
  for (auto& other : nodes_)
    if (other.get() != &node)
      node.election->SetLink(other->id, std::make_shared<Link>(*this, i, other->index, other->id));
}

void RaftSimulator::AddStrangerLink(size_t i, const PeerID& peer) {
  nodes_[i]->election->SetLink(peer, std::make_shared<Link>(*this, i, kNowhere, peer));
}

void RaftSimulator::Post(size_t from, size_t to, RaftMessage message) {
  // Counted before any loss, so SentCount includes messages that are cut, dropped or sent to a
  // stranger.
  ++sent_[message.command];
  if (to == kNowhere) return;
  if (to != kWitness && (Cut(from, to) || static_cast<int>(rng_() % 100) < dropPercent_)) return;
  // With maxDelayMs_ at 50 the draw is 0 to 50, so the message falls due 1 to 51 ms from now. It
  // is never due at once, so deliveries in RunSeconds cannot keep feeding the same round.
  const int64_t at = clock_.MonotonicMs() + 1 + static_cast<int64_t>(rng_() % (maxDelayMs_ + 1));
  if (to == kWitness) {
    // The console answers over its own connection; modelled as immediate.
    ToWitness(from, message);
    return;
  }
  events_.emplace(at, Event{to, nodes_[from]->id, std::move(message)});
}

void RaftSimulator::ToWitness(size_t from, const RaftMessage& message) {
  const auto command = static_cast<RaftCommand>(message.command);
  if (command != RaftCommand::kVoteRequest && command != RaftCommand::kLeaderHeartbeat &&
      command != RaftCommand::kLeaderElectHeartbeat)
    return;
  if (command == RaftCommand::kVoteRequest) ++witnessAsks_[from];
  const int64_t now = clock_.MonotonicMs();
  const int64_t lease = (int64_t{Scaleout::GetElectionTimeout()} + 1) * 1000;
  // A refused agent gets no answer at all. If the timeout were 10 the lease would be 11000 ms:
  // after approving agent 0 at 5000, the witness ignores agent 1 until 16000. The chosen agent's
  // own requests and heartbeats pass and renew the approval.
  if (witnessChoice_ && *witnessChoice_ != from && now - witnessApprovedMs_ < lease) return;
  witnessChoice_ = from;
  witnessApprovedMs_ = now;
  Event event{from, Scaleout::WitnessPeerId(), message, true};
  events_.emplace(now + 1, std::move(event));
}

bool RaftSimulator::Cut(size_t a, size_t b) const {
  // Pairs are kept smaller index first, so a cut works both ways: Partition(2, 0) stores (0, 2).
  // Only Post asks, so messages already queued when the cut is made still arrive.
  return cuts_.count({std::min(a, b), std::max(a, b)}) != 0;
}

void RaftSimulator::Partition(size_t a, size_t b) {
  cuts_.insert({std::min(a, b), std::max(a, b)});
}

void RaftSimulator::Isolate(size_t a) {
  for (size_t b = 0; b < nodes_.size(); ++b)
    if (b != a) Partition(a, b);
}

void RaftSimulator::HealAll() {
  cuts_.clear();
}

void RaftSimulator::Inject(size_t to, const PeerID& from, const RaftMessage& message) {
  // Skips the queue, so delay, drops, cuts and a pause do not apply, and the message is not
  // counted as sent.
  Event event{to, from, message};
  Deliver(event);
}

void RaftSimulator::Deliver(Event& event) {
  Node& node = *nodes_[event.to];
  if (event.witnessResult) {
    node.election->OnWitnessResult(event.message.term, {});
  } else {
    node.election->OnMessage(event.from, event.message);
  }
  Check();
}

void RaftSimulator::RunSeconds(int seconds) {
  for (int step = 0; step < seconds * 10; ++step) {
    clock_.AdvanceMs(100);
    for (auto& node : nodes_) node->clock.AdvanceMs(100);
    const int64_t now = clock_.MonotonicMs();
    // Messages for paused agents are set aside until the loop ends; put straight back, they would
    // be first again and the loop would not finish. They keep their due times, so they are
    // delivered in the first step after Resume.
    std::multimap<int64_t, Event> waiting;
    while (!events_.empty() && events_.begin()->first <= now) {
      auto first = events_.begin();
      Event event = std::move(first->second);
      const int64_t at = first->first;
      events_.erase(first);
      if (nodes_[event.to]->paused) {
        waiting.emplace(at, std::move(event));
        continue;
      }
      Deliver(event);
    }
    events_.merge(waiting);
    // Every tenth step completes a second. Paused agents get the held advance but no refresh and
    // no timer run.
    if (step % 10 == 9) {
      clock_.AdvanceSeconds(1);
      for (auto& node : nodes_) {
        node->clock.AdvanceSecondsHeld(1);
        if (node->paused) continue;
        node->clock.RefreshCoreSecond();
        node->queue->RunCoarse();
        Check();
      }
    }
  }
}

bool RaftSimulator::RunUntilLeader(int boundSeconds) {
  // At least one second is run before the first look, even if an agent leads already; a bound of 0
  // gives false.
  for (int s = 0; s < boundSeconds; ++s) {
    RunSeconds(1);
    if (!Leaders().empty()) return true;
  }
  return false;
}

std::vector<size_t> RaftSimulator::Leaders() const {
  std::vector<size_t> leaders;
  for (const auto& node : nodes_)
    if (node->election != nullptr && node->election->IsLeader()) leaders.push_back(node->index);
  return leaders;
}

size_t RaftSimulator::SentCount(uint32_t command) const {
  auto it = sent_.find(command);
  return it != sent_.end() ? it->second : 0;
}

void RaftSimulator::Check() {
  // Later violations are often consequences of the first, so that one is kept.
  if (!violation_.empty()) return;
  char text[160];
  const std::vector<size_t> leaders = Leaders();
  if (leaders.size() > 1) {
    std::snprintf(text, sizeof text, "agents %zu and %zu lead at once at %lld ms", leaders[0],
                  leaders[1], static_cast<long long>(clock_.MonotonicMs()));
    violation_ = text;
    return;
  }
  for (size_t i : leaders) {
    const Election& election = *nodes_[i]->election;
    const FullRaftTerm& term = election.GetTerm();
    // emplace leaves an existing entry alone, so the first agent seen leading a term stays on
    // record, even after it restarts. The same agent leading that term again is no violation.
    auto [it, added] = leaderOfTerm_.emplace(std::make_pair(term.version, term.term), i);
    if (!added && it->second != i) {
      std::snprintf(text, sizeof text, "agents %zu and %zu both led term %s", it->second, i,
                    term.ToString().c_str());
      violation_ = text;
      return;
    }
    size_t counted = 0;
    for (const PeerID& voter : election.GetLeaseVoters()) {
      // Approvals from strangers do not count. With a quorum of 2, a lead resting on the agent
      // itself and one stranger counts 1 and is reported.
      const bool member = voter == nodes_[i]->id || nodes_[i]->members.count(voter) != 0 ||
                          (witness_ && voter == Scaleout::WitnessPeerId());
      if (member) ++counted;
    }
    if (counted < election.GetQuorum()) {
      std::snprintf(text, sizeof text, "agent %zu leads on %zu approvals of members, quorum %u", i,
                    counted, election.GetQuorum());
      violation_ = text;
      return;
    }
  }
}
