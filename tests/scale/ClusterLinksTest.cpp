// Clusters of kind "ha" that elect over real election links: each pair of
// members is joined by two wire ends whose bytes the test carries across,
// so every vote and heartbeat goes through the framing both ways. The
// manual clock moves a second at a time, and after every step no two
// members lead at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/CoreLock.h"
#include "core/SyncPeer.h"
#include "core/SyncSecret.h"
#include "core/TransferSettings.h"
#include "fs/SyncFileEntry.h"
#include "orx/ManagedClient.h"
#include "scale/ClusterTransfer.h"
#include "scale/Scaleout.h"
#include "support/FakeTimerClock.h"
#include "support/LogCapture.h"
#include "support/TestTransfer.h"
#include "support/TunnelFakes.h"
#include "util/BencEntity.h"
#include "util/SenderRights.h"
#include "util/ThreadTimerQueue.h"

namespace {

using Cluster = Scaleout::ClusterT<BaseTransfer>;
using Scaleout::ClusterID;

// One member's end of a pair: the wire its link runs over.
struct PairEnd {
  Cluster* cluster = nullptr;
  WireEnd* wire = nullptr;
};

struct Pair {
  PairEnd a;
  PairEnd b;
  bool cut = false;
  // The links failed: the chains and their wires are gone.
  bool gone = false;
};

class ClusterLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Scaleout::SetHeartbeatInterval(2);
    root_ = std::make_shared<TransferSettings>(nullptr);
    TransferSettings::RegisterDefaults(*root_);
  }
  void TearDown() override {
    clusters_.clear();
    network_.Settle();
    Scaleout::SetHeartbeatInterval(7);
  }

  // count members of one "ha" cluster, each listing all of them.
  void MakeMembers(size_t count, const std::vector<PeerID>& extra = {}, uint8_t kind = 1) {
    std::vector<PeerID> locals;
    for (size_t i = 0; i < count; ++i) locals.push_back(PeerID::NewRandom().WithSuffixOf());
    for (size_t i = 0; i < count; ++i) {
      BencEntity config(BENC_DICT);
      config.InsertString("type", kind == 2 ? "gws" : "ha");
      config.InsertInt64("v", 3);
      BencEntity* agents = config.Insert("agents", BencEntity(BENC_LIST));
      for (const PeerID& id : locals) agents->AsList().AppendString(id.ToHex().c_str());
      for (const PeerID& id : extra) agents->AsList().AppendString(id.ToHex().c_str());
      auto cluster = std::make_shared<Cluster>(
          config.AsDict(), root_,
          ClusterID(kind, locals[i], secret_, PeerID(), 2, "group" + std::to_string(i)), timers_,
          clock_);
      cluster->SetLinkThread(network_.Config());
      clusters_.push_back(std::move(cluster));
    }
  }

  // Links the two members over a fresh pair of wires.
  Pair& Join(Cluster& a, Cluster& b) {
    Pair pair;
    pair.a = PairEnd{&a, new WireEnd(&network_.Pool(), true)};
    pair.b = PairEnd{&b, new WireEnd(&network_.Pool(), false)};
    EXPECT_TRUE(a.AcceptLinkNT(b.GetClusterPeerId(), pair.a.wire));
    EXPECT_TRUE(b.AcceptLinkNT(a.GetClusterPeerId(), pair.b.wire));
    network_.Settle();
    pair.a.wire->Connect();
    pair.b.wire->Connect();
    pairs_.push_back(pair);
    Carry();
    return pairs_.back();
  }
  void JoinAll() {
    for (size_t i = 0; i < clusters_.size(); ++i)
      for (size_t j = i + 1; j < clusters_.size(); ++j) Join(*clusters_[i], *clusters_[j]);
  }

  // Carries the bytes across every pair that is not cut until none move.
  void Carry() {
    for (int round = 0; round < 1000; ++round) {
      network_.Settle();
      bool moved = false;
      for (Pair& pair : pairs_) {
        if (pair.gone) continue;
        std::vector<uint8_t> ab = pair.a.wire->TakeSent();
        std::vector<uint8_t> ba = pair.b.wire->TakeSent();
        if (pair.cut) continue;
        if (!ab.empty()) pair.b.wire->Feed(ab);
        if (!ba.empty()) pair.a.wire->Feed(ba);
        moved = moved || !ab.empty() || !ba.empty();
      }
      if (!moved) return;
    }
    ADD_FAILURE() << "the links never went quiet";
  }

  std::vector<Cluster*> Leaders() const {
    std::vector<Cluster*> leaders;
    for (const auto& cluster : clusters_)
      if (cluster->IsLeader()) leaders.push_back(cluster.get());
    return leaders;
  }

  // Moves the clock a second at a time; after each, at most one leads.
  void RunSeconds(int seconds) {
    for (int s = 0; s < seconds; ++s) {
      clock_.AdvanceSeconds(1);
      clock_.AdvanceMs(1000);
      timers_.RunCoarse();
      Carry();
      ASSERT_LE(Leaders().size(), 1u) << "two members lead at once";
    }
  }
  // Runs until exactly one leads; the seconds it took, or nothing.
  std::optional<int> UntilOneLeads(int bound) {
    for (int s = 0; s < bound; ++s) {
      if (Leaders().size() == 1) return s;
      RunSeconds(1);
      if (HasFatalFailure()) return std::nullopt;
    }
    return std::nullopt;
  }

  LogCapture log_;
  HandDrivenNetwork network_;
  FakeTimerClock clock_;
  ThreadTimerQueue timers_{clock_};
  std::shared_ptr<TransferSettings> root_;
  Secrets::String secret_ = SyncSecret::GenerateNew();
  std::vector<std::shared_ptr<Cluster>> clusters_;
  std::vector<Pair> pairs_;
};

// After the start, no member approves anything for the longest election
// timeout and three heartbeats: the first lead comes after that.
constexpr int kFirstLeadBound = 60;

TEST_F(ClusterLinksTest, ThreeMembersElectOneLeaderThatTheOthersFollow) {
  MakeMembers(3);
  JoinAll();
  for (const auto& cluster : clusters_) {
    ASSERT_NE(cluster->GetElection(), nullptr);
    EXPECT_EQ(cluster->GetPendingLinkCount(), 0u);
  }
  ASSERT_TRUE(UntilOneLeads(kFirstLeadBound).has_value());
  RunSeconds(10);
  const std::vector<Cluster*> leaders = Leaders();
  ASSERT_EQ(leaders.size(), 1u);
  const PeerID leader = leaders[0]->GetClusterPeerId();
  for (const auto& cluster : clusters_) EXPECT_EQ(cluster->GetLeaderId(), leader);
  EXPECT_GE(log_.CountContaining("taking the lead"), 1u);
  EXPECT_EQ(log_.CountContaining("got connection"), 6u);
}

TEST_F(ClusterLinksTest, ALeaderCutOffFromBothMembersIsReplacedAndGivesUpFirst) {
  MakeMembers(3);
  JoinAll();
  ASSERT_TRUE(UntilOneLeads(kFirstLeadBound).has_value());
  RunSeconds(5);
  Cluster* old = Leaders().at(0);
  // The partition: its links carry nothing, and do not fail either.
  for (Pair& pair : pairs_)
    if (pair.a.cluster == old || pair.b.cluster == old) pair.cut = true;
  // The longest election timeout and three heartbeats, once for the first
  // candidacy and again for each round the two candidates split the votes
  // (their whole-second timeouts meet in about one case of five).
  const int round = 2 * Scaleout::GetElectionTimeout() - 1;
  const int bound = 6 * round + 3 * Scaleout::GetHeartbeatInterval();
  bool oldGaveUp = false;
  std::optional<int> replaced;
  for (int s = 0; s <= bound && !replaced; ++s) {
    RunSeconds(1);
    ASSERT_FALSE(HasFatalFailure());
    if (!old->IsLeader()) oldGaveUp = true;
    for (Cluster* leader : Leaders()) {
      if (leader == old) continue;
      EXPECT_TRUE(oldGaveUp) << "a new leader while the old one still led";
      replaced = s;
    }
  }
  ASSERT_TRUE(replaced.has_value()) << "no new leader within " << bound << " seconds";
  // Healed: still exactly one leads.
  for (Pair& pair : pairs_) pair.cut = false;
  RunSeconds(20);
  EXPECT_EQ(Leaders().size(), 1u);
}

TEST_F(ClusterLinksTest, LosingTheLastLinkToAMemberDropsItsApprovalAndIsLoggedOnce) {
  MakeMembers(2);
  Join(*clusters_[0], *clusters_[1]);
  Join(*clusters_[0], *clusters_[1]);
  ASSERT_TRUE(UntilOneLeads(kFirstLeadBound).has_value());
  const DataPipeError broken = DataPipeError::WithText(SE_NET_STREAM_ERROR, "wire", "broken");
  // The first pair fails: the second one is still there.
  pairs_[0].a.wire->DataPipeRaiseError(broken);
  pairs_[0].b.wire->DataPipeRaiseError(broken);
  pairs_[0].gone = true;
  Carry();
  EXPECT_EQ(log_.CountContaining("lost last connection"), 0u);
  RunSeconds(10);
  EXPECT_EQ(Leaders().size(), 1u);
  pairs_[1].a.wire->DataPipeRaiseError(broken);
  pairs_[1].b.wire->DataPipeRaiseError(broken);
  pairs_[1].gone = true;
  Carry();
  EXPECT_EQ(log_.CountContaining("lost last connection"), 2u);
  // Two members, no witness: neither leads alone.
  RunSeconds(2 * Scaleout::GetElectionTimeout());
  EXPECT_TRUE(Leaders().empty());
}

TEST_F(ClusterLinksTest, ALinkFromAnOutsiderCountsForNothing) {
  const PeerID outsider = PeerID::NewRandom();
  MakeMembers(1, {PeerID::NewRandom()});
  network_.Settle();
  Cluster& member = *clusters_[0];
  // The outsider speaks over an accepted link with an id that the
  // configuration does not list: its link never joins the election.
  WireEnd* wire = new WireEnd(&network_.Pool(), true);
  ASSERT_TRUE(member.AcceptLinkNT(member.GetIdentity().ForCluster(outsider), wire));
  network_.Settle();
  wire->Connect();
  network_.Settle();
  EXPECT_EQ(member.GetPendingLinkCount(), 0u);
  EXPECT_FALSE(log_.Contains("got connection"));
}

}  // namespace

namespace {

TEST_F(ClusterLinksTest, TheLeaderSendsEachMemberItsShareOfAnotherCluster) {
  MakeMembers(3);
  JoinAll();
  ASSERT_TRUE(UntilOneLeads(kFirstLeadBound).has_value());
  Cluster* leader = Leaders().at(0);
  std::vector<PeerID> remote;
  for (int i = 0; i < 3; ++i) remote.push_back(PeerID::NewRandom());
  BencEntity list(BENC_DICT);
  BencEntity* members = list.Insert("members", BencEntity(BENC_LIST));
  for (const PeerID& id : remote)
    members->AsList().AppendString(reinterpret_cast<const char*>(id.data()), PeerID::kSize);
  leader->GetAlignment(ByteVector("\x01\x02", 2))->OnMemberList(remote[0], list.AsDict());
  Carry();
  // Three keys over three remote members: one each, in key order.
  std::set<PeerID> keys;
  for (const auto& cluster : clusters_) keys.insert(cluster->GetClusterPeerId());
  const auto table = Scaleout::DivideAlignment(keys, remote);
  for (const auto& cluster : clusters_) {
    const std::set<PeerID>& share = table.at(cluster->GetClusterPeerId());
    EXPECT_EQ(cluster->GetOwnAlignment(), std::vector<PeerID>(share.begin(), share.end()));
  }
}

}  // namespace

namespace {

// A console that backs every term it is asked about, answering later as a
// console does.
class BackingWitness final : public Scaleout::ElectionWitness {
 public:
  void ElectLeader(uint64_t clv, uint32_t elv, int64_t) override {
    ++asked;
    if (backs) pending_.push_back(Scaleout::FullRaftTerm{clv, elv});
  }
  void SetResultCallback(ResultCallback callback) override { callback_ = std::move(callback); }
  void Answer() {
    std::vector<Scaleout::FullRaftTerm> terms;
    terms.swap(pending_);
    for (const Scaleout::FullRaftTerm& term : terms)
      if (callback_) callback_(term, {});
  }
  int asked = 0;
  bool backs = true;

 private:
  ResultCallback callback_;
  std::vector<Scaleout::FullRaftTerm> pending_;
};

TEST_F(ClusterLinksTest, AMemberWhosePeerIsAbsentLeadsOnlyWithTheWitness) {
  for (const bool witnessed : {false, true}) {
    SCOPED_TRACE(witnessed);
    clusters_.clear();
    // Two members configured, one of them never starts.
    MakeMembers(1, {PeerID::NewRandom()});
    auto witness = std::make_shared<BackingWitness>();
    if (witnessed) clusters_[0]->SetWitness(witness);
    ASSERT_EQ(clusters_[0]->GetElection()->GetQuorum(), 2u);
    const auto run = [&](int seconds) {
      for (int s = 0; s < seconds; ++s) {
        RunSeconds(1);
        witness->Answer();
      }
    };
    run(kFirstLeadBound);
    EXPECT_EQ(clusters_[0]->IsLeader(), witnessed);
    EXPECT_EQ(witness->asked > 0, witnessed);
    // A witness that stops backing the lead ends it.
    witness->backs = false;
    run(2 * Scaleout::GetElectionTimeout());
    EXPECT_FALSE(clusters_[0]->IsLeader());
  }
}

}  // namespace

namespace {

using ClusterTransfer = Scaleout::ClusterTransferT<BaseTransfer>;
using Scaleout::ClusterTransferPkt;
using Scaleout::ClusterTransferSocket;
using Command = ClusterTransferPkt::Command;

// A member's transfer: its files controller's storage check and its job's
// states are the test's.
class MemberTransfer final : public TestTransfer {
 public:
  MemberTransfer() : TestTransfer(kSyncFolder, 1, 0) {}
  bool GetSameStorageProbe(Scaleout::SameStorageCheckRequest& request) override {
    ++probesAsked;
    if (!probeReady) return false;
    request = probe;
    return true;
  }
  std::pair<bool, bool> CheckStorageProbe(
      const Scaleout::SameStorageCheckRequest& request) override {
    checked.push_back(request);
    return {checkComplete, sameStorage};
  }
  void FinishSameStorageCheck() override { ++finished; }
  bool HasPassedJobState(const std::string& state) override { return passed.count(state) != 0; }
  void OnLeaderPassedJobState() override { ++leaderPassed; }

  bool probeReady = true;
  Scaleout::SameStorageCheckRequest probe;
  int probesAsked = 0;
  std::vector<Scaleout::SameStorageCheckRequest> checked;
  bool checkComplete = true;
  bool sameStorage = true;
  int finished = 0;
  std::set<std::string> passed;
  int leaderPassed = 0;
};

// Two members that elected a leader over their election links, each with a
// transfer whose cluster transfer holds its cluster, joined by a cluster
// transfer link that both sides took as accepted.
class ClusterTransferLinksTest : public ClusterLinksTest {
 protected:
  struct Agent {
    Cluster* cluster = nullptr;
    std::unique_ptr<MemberTransfer> transfer;
    std::unique_ptr<ClusterTransfer> links;
    int tunnelLookups = 0;
  };

  void SetUp() override {
    ClusterLinksTest::SetUp();
    Scaleout::PruneClusters();
  }
  void TearDown() override {
    for (Agent& agent : agents_) agent.links.reset();
    agents_.clear();
    links_[0].reset();
    links_[1].reset();
    ClusterLinksTest::TearDown();
    pairs_.clear();
    Scaleout::PruneClusters();
  }

  void MakeAgents() {
    MakeMembers(2);
    JoinAll();
    ASSERT_TRUE(UntilOneLeads(kFirstLeadBound).has_value());
    for (const std::shared_ptr<Cluster>& cluster : clusters_) {
      Scaleout::RegisterCluster(cluster);
      BencEntity info(BENC_DICT);
      info.InsertString("secret", secret_.ToStored());
      info.InsertString("type", "ha");
      info.InsertString("local_peerid", cluster->GetIdentity().GetLocalPeerId().ToHex());
      Agent agent;
      agent.cluster = cluster.get();
      agent.transfer = std::make_unique<MemberTransfer>();
      agent.links = std::make_unique<ClusterTransfer>(&info.AsDict(), *agent.transfer);
      agents_.push_back(std::move(agent));
    }
    for (Agent& agent : agents_) {
      ASSERT_EQ(agent.links->GetCluster().get(), agent.cluster);
      agent.links->SetLinkThread(network_.Config());
      agent.links->SetTunnelFinder([&agent](const PeerID&) {
        ++agent.tunnelLookups;
        return nullptr;
      });
    }
    leader_ = agents_[0].cluster->IsLeader() ? &agents_[0] : &agents_[1];
    follower_ = leader_ == &agents_[0] ? &agents_[1] : &agents_[0];
  }

  // An accepted link on each side of a fresh pair of wires; the hand-over
  // of b's end waits when handOverB is false.
  // keyed false: links as a folder's tunnel carries them, which proved no
  // cluster secret.
  void Link(bool handOverB = true, bool keyed = true) {
    Pair pair;
    pair.a = PairEnd{agents_[0].cluster, new WireEnd(&network_.Pool(), true)};
    pair.b = PairEnd{agents_[1].cluster, new WireEnd(&network_.Pool(), false)};
    links_[0] =
        ClusterTransferSocket::Create(&network_.Pool(), nullptr, Id(agents_[1]), network_.Config());
    links_[1] =
        ClusterTransferSocket::Create(&network_.Pool(), nullptr, Id(agents_[0]), network_.Config());
    // As the cluster's own tunnels mark the links they carry.
    if (keyed) {
      links_[0]->MarkClusterKeyed();
      links_[1]->MarkClusterKeyed();
    }
    links_[0]->BindWithNextNT(pair.a.wire);
    links_[0]->StartNT();
    links_[1]->BindWithNextNT(pair.b.wire);
    links_[1]->StartNT();
    network_.Settle();
    pair.a.wire->Connect();
    pair.b.wire->Connect();
    pairs_.push_back(pair);
    agents_[0].links->AddIncomingSocket(Id(agents_[1]), links_[0]);
    if (handOverB) HandOverB();
    Carry();
  }
  void HandOverB() { agents_[1].links->AddIncomingSocket(Id(agents_[0]), links_[1]); }

  std::string LogText() const {
    std::string text;
    for (const std::string& line : log_.Lines()) text += line + "\n";
    return text;
  }
  static PeerID Id(const Agent& agent) { return agent.cluster->GetClusterPeerId(); }
  // The link agent sends to other on.
  ClusterTransferSocket& LinkOf(Agent& agent, Agent& other) {
    return *agent.links->GetMemberRecords().at(Id(other)).connected.back();
  }
  void SendRaw(Agent& from, Agent& to, uint8_t command, const std::string& data) {
    ClusterTransferPkt header;
    header.command = command;
    LinkOf(from, to).SendPacket(std::move(header), reinterpret_cast<const uint8_t*>(data.data()),
                                data.size());
    Carry();
  }

  // Schedule and the tasks want the core lock.
  ScopedCoreLock core_;
  std::vector<Agent> agents_;
  std::shared_ptr<ClusterTransferSocket> links_[2];
  Agent* leader_ = nullptr;
  Agent* follower_ = nullptr;
};

TEST_F(ClusterTransferLinksTest, OnlyTheLowerMemberDialsAndOutsidersAreDropped) {
  MakeAgents();
  ASSERT_FALSE(HasFatalFailure());
  Agent& low = Id(agents_[0]) < Id(agents_[1]) ? agents_[0] : agents_[1];
  Agent& high = &low == &agents_[0] ? agents_[1] : agents_[0];
  high.links->DialIfLower(Id(low));
  EXPECT_EQ(high.tunnelLookups, 0);
  low.links->DialIfLower(Id(high));
  EXPECT_EQ(low.tunnelLookups, 1);
  // No record is made for an agent outside the configuration, and its link
  // is let go.
  const PeerID outsider = agents_[0].cluster->GetIdentity().ForCluster(PeerID::NewRandom());
  low.links->DialIfLower(outsider);
  EXPECT_EQ(low.tunnelLookups, 1);
  auto link = ClusterTransferSocket::Create(&network_.Pool(), nullptr, outsider, network_.Config());
  low.links->AddIncomingSocket(outsider, link);
  EXPECT_EQ(link.use_count(), 1);
  EXPECT_EQ(link->GetListener(), nullptr);
  EXPECT_EQ(low.links->GetMemberRecords().count(outsider), 0u);
  link.reset();
  network_.Settle();
}

// A member's id announced on a link that came over no tunnel of the
// cluster's secret makes no member: the link is let go at the hand-over,
// counted on one line a member, and what it sends reaches nothing.
TEST_F(ClusterTransferLinksTest, ALinkOverNoTunnelOfTheClustersSecretIsNoMembers) {
  MakeAgents();
  ASSERT_FALSE(HasFatalFailure());
  constexpr int kLinks = 20;
  // Held here: their wires stay in the pairs the fixture carries.
  std::vector<std::shared_ptr<ClusterTransferSocket>> held;
  for (int i = 0; i < kLinks; ++i) {
    Link(true, false);
    for (const std::shared_ptr<ClusterTransferSocket>& link : links_) {
      EXPECT_EQ(link->GetListener(), nullptr);
      EXPECT_EQ(link.use_count(), 1) << "the transfer keeps no reference";
      held.push_back(link);
    }
  }
  for (Agent& agent : agents_) {
    EXPECT_EQ(agent.links->GetUnprovenRefused(), static_cast<uint64_t>(kLinks));
    for (const auto& [id, record] : agent.links->GetMemberRecords())
      EXPECT_TRUE(record.connected.empty());
  }
  // The leader's end of the last pair sends a probe and a keep-copy request
  // anyway: the follower takes neither.
  ClusterTransferSocket& leaderEnd = *links_[leader_ == &agents_[0] ? 0 : 1];
  BencEntity probe = ClusterTransferPkt::ProbeDict({});
  leaderEnd.SendDict(probe.AsDict(), ClusterTransferPkt(Command::kStorageProbe),
                     ClusterTransferPkt::kDictBufferSize);
  leaderEnd.SendText(Command::kJobStatePassed, std::string());
  Carry();
  EXPECT_FALSE(follower_->links->GetFollowerTask()->IsArmed());
  EXPECT_EQ(follower_->transfer->leaderPassed, 0);
  const size_t lines = log_.CountContaining("came over no tunnel of the cluster's secret");
  EXPECT_GE(lines, 2u);
  EXPECT_LT(lines, static_cast<size_t>(kLinks));
  // A keyed link afterwards is a member's as before.
  Link();
  held.push_back(links_[0]);
  held.push_back(links_[1]);
  leader_->transfer->passed.insert("seeding");
  follower_->links->SendJobStateToLeader("seeding");
  Carry();
  EXPECT_EQ(follower_->transfer->leaderPassed, 1);
}

// Every request of a cluster link, taken from the table of who may send
// what and sent by the party one step below its row: a folder peer that
// announces a member's id (its link came over no tunnel of the cluster's
// secret) for a member's request, a proven follower for the leader's. None
// changes anything on either member.
TEST_F(ClusterTransferLinksTest, EachRequestFromAPartyBelowItsRowChangesNothing) {
  MakeAgents();
  ASSERT_FALSE(HasFatalFailure());
  using SenderRights::Right;
  // What each request carries when its sender may send it.
  const ByteVector probeBytes = ClusterTransferPkt::ProbeDict({}).AsDict().Serialize();
  const std::string probe(probeBytes.begin(), probeBytes.end());
  const std::map<uint32_t, std::string> data = {
      {6, "seeding"}, {7, ""}, {8, "d4:sizei5ee"}, {9, probe}, {10, ""}};
  std::vector<std::shared_ptr<ClusterTransferSocket>> held;
  size_t rows = 0;
  for (const SenderRights::Row& row : SenderRights::kRows) {
    if (row.protocol != SenderRights::Protocol::kClusterLink) continue;
    ++rows;
    SCOPED_TRACE(std::string(row.name));
    const auto made = data.find(row.code);
    ASSERT_NE(made, data.end()) << "a request with a row needs its message here";
    const auto send = [&](ClusterTransferSocket& link) {
      ClusterTransferPkt header;
      header.command = static_cast<uint8_t>(row.code);
      link.SendPacket(std::move(header), reinterpret_cast<const uint8_t*>(made->second.data()),
                      made->second.size());
    };
    // The party one step below the row and, for the leader's requests, the
    // folder peer below that too.
    ASSERT_GE(SenderRights::Below(row.right), Right::kReadWrite);
    for (const Right sender : {Right::kReadWrite, Right::kClusterMember}) {
      if (sender >= row.right) continue;
      SCOPED_TRACE(sender == Right::kReadWrite ? "from a folder peer" : "from a follower");
      // Each is judged on its own: what an earlier one changed is undone.
      for (Agent& agent : agents_) {
        agent.transfer->passed.insert("seeding");
        agent.transfer->leaderPassed = 0;
        agent.transfer->checked.clear();
        agent.transfer->finished = 0;
      }
      if (sender == Right::kReadWrite) {
        // Both members' ids announced over the folder's tunnel, both ways.
        Link(true, false);
        for (const std::shared_ptr<ClusterTransferSocket>& link : links_) {
          held.push_back(link);
          send(*link);
        }
      } else {
        Link();
        send(LinkOf(*follower_, *leader_));
      }
      Carry();
      for (Agent& agent : agents_) {
        EXPECT_EQ(agent.transfer->leaderPassed, 0);
        EXPECT_TRUE(agent.transfer->checked.empty());
        EXPECT_EQ(agent.transfer->finished, 0);
        EXPECT_FALSE(agent.links->GetFollowerTask()->IsArmed());
      }
      EXPECT_FALSE(leader_->links->GetMemberRecords().at(Id(*follower_)).probeDone);
      EXPECT_EQ(log_.CountContaining("unsupported request"), 0u) << LogText();
    }
  }
  EXPECT_EQ(rows, data.size());
}

TEST_F(ClusterTransferLinksTest, TheLeaderProbesEachFollowerAndTheAnswerEndsTheCheck) {
  struct Case {
    bool same;
    const char* followerLine;
    const char* leaderLine;
  };
  const Case cases[] = {
      {true, "same storage check complete with err=", "]: storage probe succeeded on "},
      {false, "same storage check complete with err=different storage",
       "]: storage probe failed on "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.same);
    TearDown();
    log_.Clear();
    SetUp();
    MakeAgents();
    ASSERT_FALSE(HasFatalFailure());
    Link();
    follower_->transfer->sameStorage = c.same;
    leader_->transfer->probe.probeName = ".fsprobe.AB.0001";
    leader_->transfer->probe.diskId = 7;
    leader_->transfer->probe.deviceId = Scaleout::SameStorageCheckRequest::kUnknownId;
    leader_->links->OnBecameLeader();
    ASSERT_NE(leader_->links->GetLeaderTask(), nullptr);
    EXPECT_TRUE(leader_->links->GetLeaderTask()->IsArmed());
    EXPECT_EQ(leader_->links->GetLeaderTask()->GetReason(), "on leader");
    // The probe is still being made: the task tries again.
    leader_->transfer->probeReady = false;
    EXPECT_FALSE(leader_->links->RunLeaderProbe());
    leader_->transfer->probeReady = true;
    EXPECT_TRUE(leader_->links->RunLeaderProbe());
    Carry();
    // The follower holds the probe with the leader as its requester, all
    // -1 ids kept.
    EXPECT_TRUE(follower_->links->GetFollowerTask()->IsArmed());
    EXPECT_EQ(follower_->links->GetFollowerTask()->GetReason(), "leader request");
    Scaleout::SameStorageCheckRequest expected = leader_->transfer->probe;
    expected.creator = Id(*leader_);
    EXPECT_EQ(follower_->links->GetFollowerRequest(), expected);
    // Not complete yet: checked again later, nothing sent.
    follower_->transfer->checkComplete = false;
    EXPECT_FALSE(follower_->links->RunFollowerProbe());
    follower_->transfer->checkComplete = true;
    EXPECT_TRUE(follower_->links->RunFollowerProbe());
    Carry();
    EXPECT_EQ(follower_->transfer->checked.size(), 2u);
    EXPECT_TRUE(log_.Contains(c.followerLine));
    EXPECT_EQ(leader_->transfer->finished, 1);
    const auto& record = leader_->links->GetMemberRecords().at(Id(*follower_));
    EXPECT_TRUE(record.probeDone);
    EXPECT_EQ(record.probeSucceeded, c.same);
    EXPECT_FALSE(leader_->links->GetLeaderTask()->IsArmed());
    char line[64];
    std::snprintf(line, sizeof(line), "%04X, err=%s", Id(*follower_).ShortTag(),
                  c.same ? "" : "different storage");
    EXPECT_TRUE(log_.Contains(c.leaderLine + std::string(line))) << LogText();
    // Checked once: the next run sends nothing.
    const int asked = leader_->transfer->probesAsked;
    EXPECT_TRUE(leader_->links->RunLeaderProbe());
    EXPECT_EQ(leader_->transfer->probesAsked, asked);
  }
}

// Requests from the wrong role, unasked answers and damaged data change
// nothing; an unknown request keeps the link.
TEST_F(ClusterTransferLinksTest, RequestsOutsideTheirRoleChangeNothing) {
  MakeAgents();
  ASSERT_FALSE(HasFatalFailure());
  Link();
  // An answer the leader never asked for does not mark the follower checked.
  SendRaw(*follower_, *leader_, 10, "");
  EXPECT_FALSE(leader_->links->GetMemberRecords().at(Id(*follower_)).probeDone);
  EXPECT_EQ(leader_->transfer->finished, 0);
  EXPECT_TRUE(log_.Contains("unrequested storage probe result"));
  // A probe from a member this agent does not follow.
  BencEntity probe = ClusterTransferPkt::ProbeDict({});
  LinkOf(*follower_, *leader_)
      .SendDict(probe.AsDict(), ClusterTransferPkt(Command::kStorageProbe),
                ClusterTransferPkt::kDictBufferSize);
  Carry();
  EXPECT_TRUE(log_.Contains("ignore storage probe request from"));
  EXPECT_FALSE(leader_->links->GetFollowerTask()->IsArmed());
  // A probe that is no dictionary, from the leader itself.
  SendRaw(*leader_, *follower_, 9, "i5e");
  EXPECT_TRUE(log_.Contains("is no dictionary"));
  EXPECT_FALSE(follower_->links->GetFollowerTask()->IsArmed());
  // Job states: asked of a follower, or passed by one, nothing happens.
  follower_->transfer->passed.insert("seeding");
  SendRaw(*leader_, *follower_, 6, "seeding");
  SendRaw(*follower_, *leader_, 7, "");
  EXPECT_EQ(leader_->transfer->leaderPassed, 0);
  EXPECT_EQ(leader_->transfer->leaderPassed + follower_->transfer->leaderPassed, 0);
  // Unknown commands are logged and the link carries on.
  for (const uint8_t command : {uint8_t{0}, uint8_t{5}, uint8_t{11}, uint8_t{255}})
    SendRaw(*follower_, *leader_, command, "x");
  EXPECT_TRUE(log_.Contains("]: unsupported request 11"));
  EXPECT_EQ(log_.CountContaining("unsupported request"), 4u);
  leader_->transfer->passed.insert("seeding");
  follower_->links->SendJobStateToLeader("seeding");
  Carry();
  EXPECT_EQ(follower_->transfer->leaderPassed, 1);
}

TEST_F(ClusterTransferLinksTest, AFollowersJobCompletesAStepOnlyAfterTheLeaderPassedIt) {
  MakeAgents();
  ASSERT_FALSE(HasFatalFailure());
  Link();
  follower_->links->SendJobStateToLeader("executing_complete_script");
  Carry();
  EXPECT_EQ(follower_->transfer->leaderPassed, 0);
  leader_->transfer->passed.insert("executing_complete_script");
  follower_->links->SendJobStateToLeader("executing_complete_script");
  Carry();
  EXPECT_EQ(follower_->transfer->leaderPassed, 1);
  // The leader asks nobody.
  leader_->links->SendJobStateToLeader("executing_complete_script");
  Carry();
  EXPECT_EQ(leader_->transfer->leaderPassed, 0);
}

TEST_F(ClusterTransferLinksTest, RequestsBeforeTheHandOverAreHandledAfterItInOrder) {
  MakeAgents();
  ASSERT_FALSE(HasFatalFailure());
  Link(false);
  ClusterTransferSocket& early = LinkOf(agents_[0], agents_[1]);
  for (const uint8_t command : {uint8_t{21}, uint8_t{22}}) {
    ClusterTransferPkt header;
    header.command = command;
    early.SendPacket(std::move(header), nullptr, 0);
  }
  Carry();
  EXPECT_FALSE(log_.Contains("unsupported request"));
  HandOverB();
  Carry();
  const std::string text = LogText();
  const size_t first = text.find("unsupported request 21");
  const size_t second = text.find("unsupported request 22");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
}

TEST_F(ClusterTransferLinksTest, ALostLinkIsDroppedAndOnlyTheLowerMemberDialsAgain) {
  MakeAgents();
  ASSERT_FALSE(HasFatalFailure());
  Link();
  // Placing a link looks its tunnel up too: only the lookups after the loss
  // count.
  const int before[2] = {agents_[0].tunnelLookups, agents_[1].tunnelLookups};
  const DataPipeError broken = DataPipeError::WithText(SE_NET_STREAM_ERROR, "wire", "broken");
  pairs_.back().a.wire->DataPipeRaiseError(broken);
  pairs_.back().b.wire->DataPipeRaiseError(broken);
  pairs_.back().gone = true;
  Carry();
  EXPECT_EQ(log_.CountContaining("]: lost connection"), 2u);
  for (Agent& agent : agents_) {
    const auto& record = agent.links->GetMemberRecords().begin()->second;
    EXPECT_TRUE(record.connected.empty());
    EXPECT_TRUE(record.opening.empty());
  }
  Agent& low = Id(agents_[0]) < Id(agents_[1]) ? agents_[0] : agents_[1];
  Agent& high = &low == &agents_[0] ? agents_[1] : agents_[0];
  // Only the lower member dials again, from its redial task.
  EXPECT_TRUE(low.links->GetRedialTask()->IsArmed());
  EXPECT_FALSE(high.links->GetRedialTask()->IsArmed());
  EXPECT_EQ(low.tunnelLookups - before[&low == &agents_[0] ? 0 : 1], 0);
  low.links->RunRedial();
  high.links->RunRedial();
  EXPECT_EQ(low.tunnelLookups - before[&low == &agents_[0] ? 0 : 1], 1);
  EXPECT_EQ(high.tunnelLookups - before[&high == &agents_[0] ? 0 : 1], 0);
  links_[0].reset();
  links_[1].reset();
  network_.Settle();
}

// The console's status report names each "ha" cluster that serves a
// transfer with its role, and the leader's terms.
TEST_F(ClusterTransferLinksTest, TheStatusReportNamesEachClusterWithItsRoleAndTheLeadersTerms) {
  MakeAgents();
  ASSERT_FALSE(HasFatalFailure());
  BencEntity clusters(BENC_DICT);
  ManagedClient::SerializeClusters(clusters.AsDict());
  const std::string leaderName = leader_->cluster->GetIdentity().GetName();
  const std::string followerName = follower_->cluster->GetIdentity().GetName();
  const BencEntity* led = clusters.AsDict().Find(leaderName);
  const BencEntity* followed = clusters.AsDict().Find(followerName);
  ASSERT_NE(led, nullptr);
  ASSERT_NE(followed, nullptr);
  EXPECT_EQ(led->AsDict().GetStringView("cl_role"), "leader");
  EXPECT_EQ(led->AsDict().GetInt64("clv", 0), 3);
  EXPECT_EQ(led->AsDict().GetInt64("elv", 0),
            static_cast<int64_t>(leader_->cluster->GetElection()->GetTerm().term));
  EXPECT_EQ(followed->AsDict().GetStringView("cl_role"), "follower");
  EXPECT_EQ(followed->AsDict().Find("clv"), nullptr);
  EXPECT_EQ(followed->AsDict().Find("elv"), nullptr);
  // A cluster that serves no transfer is not reported.
  follower_->links->Stop();
  BencEntity fewer(BENC_DICT);
  ManagedClient::SerializeClusters(fewer.AsDict());
  EXPECT_EQ(fewer.AsDict().Find(followerName), nullptr);
  EXPECT_NE(fewer.AsDict().Find(leaderName), nullptr);
}

}  // namespace

namespace {

// A member of a gateway cluster: its files controller's gateway cache and
// its folder's peers are the test's. An entry is known by its size.
class GatewayTransfer final : public TestTransfer {
 public:
  GatewayTransfer() : TestTransfer(kSyncFolder, 1, 0) {
    settings = std::make_shared<TransferSettings>(nullptr);
    TransferSettings::RegisterDefaults(*settings);
  }
  bool HasGatewayCache() const override { return hasCache; }
  bool IsGatewayCopy(const SyncFileEntry& entry) const override {
    return copies.count(entry.GetSize()) != 0;
  }
  void SerializeClusterEntry(const SyncFileEntry& entry, BencEntity& dict) const override {
    dict.InsertInt64("size", static_cast<int64_t>(entry.GetSize()));
  }
  bool KeepGatewayCopy(const PeerID& sender, BencEntity& dict) override {
    kept.emplace_back(sender, dict.AsDict().GetInt64("size", -1));
    return keepAccepted;
  }
  bool GatewayCacheWants(const SyncFileEntry& entry) const override {
    return wanted.count(entry.GetSize()) != 0;
  }
  void SelectEntryForDownload(SyncFileEntry& entry) override {
    selected.push_back(entry.GetSize());
  }
  const std::shared_ptr<SyncPeer>& FindPeer(const PeerID& id) const override {
    static const std::shared_ptr<SyncPeer> none;
    auto it = peers.find(id);
    return it != peers.end() ? it->second : none;
  }

  bool hasCache = true;
  std::set<uint64_t> copies;
  std::set<uint64_t> wanted;
  bool keepAccepted = true;
  std::vector<std::pair<PeerID, int64_t>> kept;
  std::vector<uint64_t> selected;
  std::map<PeerID, std::shared_ptr<SyncPeer>> peers;
};

// A complete file of size bytes (two pieces, both held).
SyncFileEntry CompleteFile(uint64_t size, uint32_t owner = 0) {
  SyncFileEntry entry;
  entry.SetType(SyncFileEntry::kTypeFile);
  entry.SetState(SyncFileEntry::kStateCreated);
  entry.SetSize(size);
  entry.SetTotalPieces(2);
  entry.SetHavePieces(2);
  if (owner != 0) entry.SetOwner(owner);
  return entry;
}

// Members of one "gws" cluster, each with a transfer whose cluster
// transfer holds its cluster; the first is linked to every other one by a
// cluster transfer link both sides took as accepted, and every member
// lists the others as peers of its folder.
class GatewayCopiesTest : public ClusterLinksTest {
 protected:
  struct Agent {
    Cluster* cluster = nullptr;
    std::unique_ptr<GatewayTransfer> transfer;
    std::unique_ptr<ClusterTransfer> links;
  };

  void SetUp() override {
    ClusterLinksTest::SetUp();
    Scaleout::PruneClusters();
  }
  void TearDown() override {
    for (Agent& agent : agents_) agent.links.reset();
    agents_.clear();
    sockets_.clear();
    ClusterLinksTest::TearDown();
    pairs_.clear();
    Scaleout::PruneClusters();
  }

  void MakeAgents(size_t count) {
    MakeMembers(count, {}, 2);
    for (const std::shared_ptr<Cluster>& cluster : clusters_) {
      Scaleout::RegisterCluster(cluster);
      BencEntity info(BENC_DICT);
      info.InsertString("secret", secret_.ToStored());
      info.InsertString("type", "gws");
      info.InsertString("local_peerid", cluster->GetIdentity().GetLocalPeerId().ToHex());
      Agent agent;
      agent.cluster = cluster.get();
      agent.transfer = std::make_unique<GatewayTransfer>();
      agent.links = std::make_unique<ClusterTransfer>(&info.AsDict(), *agent.transfer);
      agents_.push_back(std::move(agent));
    }
    for (Agent& agent : agents_) {
      ASSERT_EQ(agent.links->GetCluster().get(), agent.cluster);
      ASSERT_EQ(agent.links->GetClusterKind(), 2);
      agent.links->SetLinkThread(network_.Config());
      agent.links->SetTunnelFinder([](const PeerID&) { return nullptr; });
      for (Agent& other : agents_)
        if (&other != &agent)
          agent.transfer->peers[Id(other)] = std::make_shared<SyncPeer>(Id(other));
    }
    for (size_t i = 1; i < agents_.size(); ++i) Link(agents_[0], agents_[i]);
  }

  void Link(Agent& a, Agent& b) {
    Pair pair;
    pair.a = PairEnd{a.cluster, new WireEnd(&network_.Pool(), true)};
    pair.b = PairEnd{b.cluster, new WireEnd(&network_.Pool(), false)};
    auto ab = ClusterTransferSocket::Create(&network_.Pool(), nullptr, Id(b), network_.Config());
    auto ba = ClusterTransferSocket::Create(&network_.Pool(), nullptr, Id(a), network_.Config());
    ab->MarkClusterKeyed();
    ba->MarkClusterKeyed();
    ab->BindWithNextNT(pair.a.wire);
    ab->StartNT();
    ba->BindWithNextNT(pair.b.wire);
    ba->StartNT();
    network_.Settle();
    pair.a.wire->Connect();
    pair.b.wire->Connect();
    pairs_.push_back(pair);
    a.links->AddIncomingSocket(Id(b), ab);
    b.links->AddIncomingSocket(Id(a), ba);
    sockets_.push_back(std::move(ab));
    sockets_.push_back(std::move(ba));
    Carry();
  }

  static PeerID Id(const Agent& agent) { return agent.cluster->GetClusterPeerId(); }
  // The members that got a keep-copy request from the first one, each with
  // the sizes it was asked for.
  std::map<PeerID, std::vector<int64_t>> Asked() const {
    std::map<PeerID, std::vector<int64_t>> asked;
    for (size_t i = 1; i < agents_.size(); ++i)
      for (const auto& [sender, size] : agents_[i].transfer->kept) {
        EXPECT_EQ(sender, Id(agents_[0]));
        asked[Id(agents_[i])].push_back(size);
      }
    return asked;
  }
  void ClearKept() {
    for (Agent& agent : agents_) agent.transfer->kept.clear();
  }
  void SendRaw(Agent& from, Agent& to, const std::string& data) {
    ClusterTransferPkt header(Command::kKeepCopy);
    from.links->GetMemberRecords().at(Id(to)).connected.back()->SendPacket(
        std::move(header), reinterpret_cast<const uint8_t*>(data.data()), data.size());
    Carry();
  }

  ScopedCoreLock core_;
  std::vector<Agent> agents_;
  std::vector<std::shared_ptr<ClusterTransferSocket>> sockets_;
};

// The shuffle is the minimal standard generator's: a known answer, and a
// seed of 0 (also 2^31 - 1) runs as 1.
TEST_F(GatewayCopiesTest, TheShuffleIsTheMinimalStandardGenerators) {
  const PeerID a = PeerID::NewRandom();
  const PeerID b = PeerID::NewRandom();
  const PeerID c = PeerID::NewRandom();
  for (const uint32_t seed : {0u, 1u, 2147483647u}) {
    std::vector<PeerID> ids = {a, b, c};
    ClusterTransfer::ShuffleMembers(ids, seed);
    // 16807 % 3 == 1 swaps the last two; 16807^2 mod (2^31 - 1) is even.
    EXPECT_EQ(ids, (std::vector<PeerID>{a, c, b})) << seed;
  }
  std::vector<PeerID> one = {a};
  ClusterTransfer::ShuffleMembers(one, 5);
  EXPECT_EQ(one, std::vector<PeerID>{a});
}

// gws_extra_file_copies members are asked (0, or as many as there are, asks
// all), each once, with the entry; which ones follows the seed.
TEST_F(GatewayCopiesTest, TheChosenMembersAreAskedToKeepACopy) {
  MakeAgents(4);
  ASSERT_FALSE(HasFatalFailure());
  struct Case {
    const char* copies;
    size_t asked;
  };
  const Case cases[] = {{"0", 3}, {"1", 1}, {"2", 2}, {"3", 3}, {"7", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.copies);
    ASSERT_TRUE(agents_[0].transfer->settings->SetValueFromText(
        TransferSettings::kGwsExtraFileCopies, c.copies));
    std::srand(7);
    ClearKept();
    agents_[0].links->RequestExtraCopies(CompleteFile(1000));
    Carry();
    const std::map<PeerID, std::vector<int64_t>> asked = Asked();
    EXPECT_EQ(asked.size(), c.asked);
    for (const auto& [member, sizes] : asked) EXPECT_EQ(sizes, std::vector<int64_t>{1000});
  }
  // Two of three: the choice changes with the seed, and one seed gives one
  // choice.
  ASSERT_TRUE(
      agents_[0].transfer->settings->SetValueFromText(TransferSettings::kGwsExtraFileCopies, "2"));
  std::set<std::set<PeerID>> choices;
  for (unsigned seed = 1; seed <= 12; ++seed) {
    std::set<PeerID> chosen[2];
    for (std::set<PeerID>& set : chosen) {
      std::srand(seed);
      ClearKept();
      agents_[0].links->RequestExtraCopies(CompleteFile(1000));
      Carry();
      for (const auto& [member, sizes] : Asked()) set.insert(member);
    }
    EXPECT_EQ(chosen[0], chosen[1]);
    EXPECT_EQ(chosen[0].size(), 2u);
    choices.insert(chosen[0]);
  }
  EXPECT_GT(choices.size(), 1u);
  // A member without a link is skipped.
  ASSERT_TRUE(
      agents_[0].transfer->settings->SetValueFromText(TransferSettings::kGwsExtraFileCopies, "0"));
  const DataPipeError broken = DataPipeError::WithText(SE_NET_STREAM_ERROR, "wire", "broken");
  pairs_.front().a.wire->DataPipeRaiseError(broken);
  pairs_.front().b.wire->DataPipeRaiseError(broken);
  pairs_.front().gone = true;
  Carry();
  ClearKept();
  agents_[0].links->RequestExtraCopies(CompleteFile(1000));
  Carry();
  EXPECT_EQ(Asked().size(), 2u);
}

// Only a complete, non-empty file is offered, never a copy this agent keeps
// for another member, and only where the folder keeps a gateway cache.
TEST_F(GatewayCopiesTest, OnlyCompleteFilesThatAreNoKeptCopiesAreOffered) {
  MakeAgents(2);
  ASSERT_FALSE(HasFatalFailure());
  agents_[0].transfer->copies = {30};
  SyncFileEntry folder = CompleteFile(10);
  folder.SetType(SyncFileEntry::kTypeFolder);
  SyncFileEntry stream = CompleteFile(11);
  stream.SetType(SyncFileEntry::kTypeStream);
  SyncFileEntry partial = CompleteFile(12);
  partial.SetHavePieces(1);
  struct Case {
    const char* name;
    SyncFileEntry entry;
    bool cache;
    bool offered;
  };
  const Case cases[] = {
      {"own file", CompleteFile(20), true, true},
      {"stream", stream, true, true},
      {"another agent's file the cache has not seen", CompleteFile(21, 3), true, true},
      {"a kept copy of another agent's file", CompleteFile(30, 3), true, false},
      {"an own file the cache has seen", CompleteFile(30), true, true},
      {"empty file", CompleteFile(0), true, false},
      {"folder", folder, true, false},
      {"pieces missing", partial, true, false},
      {"no gateway cache", CompleteFile(22), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agents_[0].transfer->hasCache = c.cache;
    ClearKept();
    agents_[0].links->RequestExtraCopies(c.entry);
    Carry();
    EXPECT_EQ(Asked().size(), c.offered ? 1u : 0u);
  }
}

// A request is taken only from a peer of the folder and only as one
// bencoded dictionary; an entry the folder refuses is logged.
TEST_F(GatewayCopiesTest, AKeepCopyRequestIsTakenFromAPeerAsADictionaryOnly) {
  MakeAgents(2);
  ASSERT_FALSE(HasFatalFailure());
  Agent& from = agents_[0];
  Agent& to = agents_[1];
  to.transfer->peers.clear();
  SendRaw(from, to, "d4:sizei5ee");
  EXPECT_TRUE(to.transfer->kept.empty());
  to.transfer->peers[Id(from)] = std::make_shared<SyncPeer>(Id(from));
  for (const std::string& data :
       {std::string("i5e"), std::string("l1:ae"), std::string(), std::string("d4:size")})
    SendRaw(from, to, data);
  EXPECT_TRUE(to.transfer->kept.empty());
  EXPECT_EQ(log_.CountContaining("]: keep-copy request from "), 4u);
  SendRaw(from, to, "d4:sizei5ee");
  ASSERT_EQ(to.transfer->kept.size(), 1u);
  EXPECT_EQ(to.transfer->kept[0], std::make_pair(Id(from), int64_t{5}));
  EXPECT_FALSE(log_.Contains("failed to create FileEntry from received data"));
  to.transfer->keepAccepted = false;
  SendRaw(from, to, "d4:sizei6ee");
  EXPECT_EQ(to.transfer->kept.size(), 2u);
  EXPECT_EQ(log_.CountContaining("]: failed to create FileEntry from received data"), 1u);
  // The link carries on.
  to.transfer->keepAccepted = true;
  from.links->RequestExtraCopies(CompleteFile(9));
  Carry();
  EXPECT_EQ(to.transfer->kept.size(), 3u);
}

// A remote copy is selected when the gateway cache waits for it: a created,
// non-empty file in a folder with a cache.
TEST_F(GatewayCopiesTest, ARemoteCopyIsSelectedWhenTheCacheWaitsForIt) {
  MakeAgents(2);
  ASSERT_FALSE(HasFatalFailure());
  GatewayTransfer& transfer = *agents_[1].transfer;
  ClusterTransfer& links = *agents_[1].links;
  transfer.wanted = {40, 0};
  SyncFileEntry deleted = CompleteFile(40);
  deleted.SetState(SyncFileEntry::kStateDeleted);
  SyncFileEntry folder = CompleteFile(40);
  folder.SetType(SyncFileEntry::kTypeFolder);
  struct Case {
    const char* name;
    SyncFileEntry entry;
    bool cache;
    bool selects;
  };
  const Case cases[] = {
      {"wanted file", CompleteFile(40), true, true},
      {"not wanted", CompleteFile(41), true, false},
      {"deleted", deleted, true, false},
      {"folder", folder, true, false},
      {"empty", CompleteFile(0), true, false},
      {"no cache", CompleteFile(40), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transfer.hasCache = c.cache;
    transfer.selected.clear();
    SyncFileEntry entry = c.entry;
    EXPECT_EQ(links.ShouldSelectCachedEntry(entry), c.selects);
    links.SelectCachedEntry(entry);
    EXPECT_EQ(transfer.selected.size(), c.selects ? 1u : 0u);
  }
}

// The cluster's alignments through its transfers: another cluster's
// leader is offered, and its connection taken, only while this agent leads.
using ClusterTransferAlignmentTest = GatewayCopiesTest;

TEST_F(ClusterTransferAlignmentTest, AnotherClustersLeaderIsAlignedOnlyWhileThisAgentLeads) {
  const ByteVector remote("\x31\x32\x33\x34", 4);
  auto Connection = [this] {
    return Scaleout::AlignmentConnection::Wrap(
        new Scaleout::AlignmentConnection(&network_.Pool(), network_.Config()));
  };
  for (const size_t count : {size_t{2}, size_t{1}}) {
    SCOPED_TRACE(count);
    TearDown();
    SetUp();
    MakeAgents(count);
    ASSERT_FALSE(HasFatalFailure());
    ClusterTransfer& links = *agents_[0].links;
    Cluster& cluster = *agents_[0].cluster;
    // A gateway cluster without an election leads while it has no members.
    const bool leads = count == 1;
    ASSERT_EQ(cluster.IsLeader(), leads);
    ASSERT_NE(cluster.GetIdentity().GetKeyReference(), nullptr);
    links.OfferAlignmentPeer(ByteVector());
    EXPECT_EQ(cluster.GetAlignmentCount(), 0u);
    links.OfferAlignmentPeer(remote);
    links.OfferAlignmentPeer(remote);
    EXPECT_EQ(cluster.GetAlignmentCount(), leads ? 1u : 0u);
    std::shared_ptr<Scaleout::AlignmentConnection> connection = Connection();
    Scaleout::AlignmentConnection* raw = connection.get();
    const PeerID opener = PeerID::NewRandom();
    links.OnAlignmentConnection(opener, remote, std::move(connection));
    if (leads) {
      EXPECT_EQ(cluster.GetAlignment(remote)->GetConnectionCount(), 1u);
      EXPECT_EQ(raw->GetRemotePeer(), opener);
    }
    // Without a cluster the connection is let go.
    links.Stop();
    std::shared_ptr<Scaleout::AlignmentConnection> late = Connection();
    std::weak_ptr<Scaleout::AlignmentConnection> watch = late;
    links.OnAlignmentConnection(opener, remote, std::move(late));
    EXPECT_TRUE(watch.expired());
    network_.Settle();
  }
}

// Anyone with the folder's read-only secret can speak as another cluster's
// leader, under a fresh cluster id at each connection: the leader keeps a
// bounded number of alignments, a new id takes the place of one whose
// leader has gone, and alignments whose leaders are still connected are
// never dropped for it.
TEST_F(ClusterTransferAlignmentTest, FreshClusterIdsOfAnAnnouncedLeaderKeepTheAlignmentsBounded) {
  MakeAgents(1);
  ASSERT_FALSE(HasFatalFailure());
  ClusterTransfer& links = *agents_[0].links;
  Cluster& cluster = *agents_[0].cluster;
  ASSERT_TRUE(cluster.IsLeader());
  const auto Id = [](const char* kind, size_t i) {
    const std::string text = kind + std::to_string(i);
    return ByteVector(text.data(), text.size());
  };
  // Remote leaders still connected, a few at first and then as many as the
  // table holds.
  std::vector<std::weak_ptr<Scaleout::AlignmentConnection>> held;
  const auto Hold = [&](const ByteVector& remote) {
    auto connection = Scaleout::AlignmentConnection::Wrap(
        new Scaleout::AlignmentConnection(&network_.Pool(), network_.Config()));
    held.push_back(connection);
    links.OnAlignmentConnection(PeerID::NewRandom(), remote, std::move(connection));
  };
  for (size_t i = 0; i < 4; ++i) Hold(Id("held-", i));
  constexpr size_t kFresh = 20000;
  for (size_t i = 0; i < kFresh; ++i) links.OfferAlignmentPeer(Id("fresh-", i));
  EXPECT_LE(cluster.GetAlignmentCount(), 64u);
  for (size_t i = 0; i < held.size(); ++i) EXPECT_FALSE(held[i].expired()) << i;

  // Every place held: a further leader is refused, on one counted line, and
  // its connection let go.
  LogCapture log;
  for (size_t i = 4; i < 64; ++i) Hold(Id("held-", i));
  for (size_t i = 0; i < 64; ++i) EXPECT_FALSE(held[i].expired()) << i;
  for (size_t i = 0; i < 100; ++i) Hold(Id("late-", i));
  EXPECT_EQ(cluster.GetAlignmentCount(), 64u);
  size_t kept = 0;
  for (size_t i = 64; i < held.size(); ++i) kept += !held[i].expired();
  EXPECT_EQ(kept, 0u);
  EXPECT_EQ(log.CountContaining("alignment with cluster"), 1u);
  links.Stop();
  network_.Settle();
}

}  // namespace
