// Clusters of kind "ha" that elect over real election links: each pair of
// members is joined by two wire ends whose bytes the test carries across,
// so every vote and heartbeat goes through the framing both ways. The
// manual clock moves a second at a time, and after every step no two
// members lead at once.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/SyncSecret.h"
#include "core/TransferSettings.h"
#include "scale/Scaleout.h"
#include "support/FakeTimerClock.h"
#include "support/LogCapture.h"
#include "support/TunnelFakes.h"
#include "util/BencEntity.h"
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
  void MakeMembers(size_t count, const std::vector<PeerID>& extra = {}) {
    std::vector<PeerID> locals;
    for (size_t i = 0; i < count; ++i) locals.push_back(PeerID::NewRandom());
    for (size_t i = 0; i < count; ++i) {
      BencEntity config(BENC_DICT);
      config.InsertString("type", "ha");
      config.InsertInt64("v", 3);
      BencEntity* agents = config.Insert("agents", BencEntity(BENC_LIST));
      for (const PeerID& id : locals) agents->AsList().AppendString(id.ToHex().c_str());
      for (const PeerID& id : extra) agents->AsList().AppendString(id.ToHex().c_str());
      auto cluster = std::make_unique<Cluster>(
          config.AsDict(), root_, ClusterID(1, locals[i], secret_, PeerID(), 2, "group"), timers_,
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
  std::vector<std::unique_ptr<Cluster>> clusters_;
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
  leader->GetAlignment(ByteVector("\x01\x02", 2)).OnMemberList(remote[0], list.AsDict());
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
