// A transfer's cluster transfer: which cluster configurations give which
// identity, how transfers of one cluster share one cluster object through
// the registry, and what leaving does.
#include "scale/ClusterTransfer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/SyncSecret.h"
#include "support/LogCapture.h"
#include "support/TestTransfer.h"
#include "util/BencEntity.h"

namespace {

using ClusterTransfer = Scaleout::ClusterTransferT<BaseTransfer>;

BencEntity Info(const std::string& secret, const std::string& type, const PeerID& local,
                const std::string& peerid = "", int64_t version = 1) {
  BencEntity info(BENC_DICT);
  if (!secret.empty()) info.InsertString("secret", secret);
  if (!type.empty()) info.InsertString("type", type);
  if (!peerid.empty()) info.InsertString("peerid", peerid);
  info.InsertString("local_peerid", local.ToHex());
  info.InsertInt64("v", version);
  BencEntity* agents = info.Insert("agents", BencEntity(BENC_LIST));
  agents->AsList().AppendString(local.ToHex().c_str());
  return info;
}

class ClusterTransferTest : public ::testing::Test {
 protected:
  void SetUp() override { Scaleout::PruneClusters(); }
  void TearDown() override { Scaleout::PruneClusters(); }

  TestTransfer NewTransfer(uint64_t id) { return TestTransfer(BaseTransfer::kSyncFolder, id, 0); }

  LogCapture log_;
  PeerID local_ = PeerID::NewRandom();
  std::string secret_ = SyncSecret::GenerateNew().Text();
};

TEST_F(ClusterTransferTest, TheKindFollowsTheTypeOnlyForGateways) {
  struct Case {
    std::string secret;
    std::string type;
    std::string peerid;
    int32_t kind;
  };
  const std::string peer = PeerID::NewRandom().ToHex();
  const Case cases[] = {
      {secret_, "gws", "", 2},  {secret_, "ha", "", 1}, {secret_, "none", "", 1},
      {secret_, "", "", 1},     {"", "gws", "", 2},     {"", "ha", "", 0},
      {"", "ha", peer, 1},      {"", "", peer, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " secret=" + std::to_string(!c.secret.empty()) + " peerid=" + c.peerid);
    TestTransfer transfer(BaseTransfer::kSyncFolder, 1, 0);
    const BencEntity info = Info(c.secret, c.type, local_, c.peerid);
    ClusterTransfer cluster(&info.AsDict(), transfer);
    EXPECT_EQ(cluster.GetClusterKind(), c.kind);
  }
  TestTransfer transfer(BaseTransfer::kSyncFolder, 1, 0);
  ClusterTransfer none(nullptr, transfer);
  EXPECT_EQ(none.GetClusterKind(), 0);
  EXPECT_EQ(none.GetCluster(), nullptr);
  EXPECT_TRUE(none.GetRemoteClusterId().empty());
}

TEST_F(ClusterTransferTest, TransfersOfOneSecretAndAgentShareOneCluster) {
  TestTransfer first(BaseTransfer::kSyncFolder, 1, 0);
  TestTransfer second(BaseTransfer::kSyncFolder, 2, 0);
  TestTransfer other(BaseTransfer::kSyncFolder, 3, 0);
  TestTransfer otherAgent(BaseTransfer::kSyncFolder, 4, 0);
  const BencEntity info = Info(secret_, "ha", local_);
  auto a = std::make_unique<ClusterTransfer>(&info.AsDict(), first);
  auto b = std::make_unique<ClusterTransfer>(&info.AsDict(), second);
  const BencEntity otherInfo = Info(SyncSecret::GenerateNew().Text(), "ha", local_);
  auto c = std::make_unique<ClusterTransfer>(&otherInfo.AsDict(), other);
  // The same secret for another agent of this process is another member.
  const BencEntity otherAgentInfo = Info(secret_, "ha", PeerID::NewRandom());
  auto d = std::make_unique<ClusterTransfer>(&otherAgentInfo.AsDict(), otherAgent);
  ASSERT_NE(a->GetCluster(), nullptr);
  EXPECT_EQ(a->GetCluster(), b->GetCluster());
  EXPECT_NE(a->GetCluster(), c->GetCluster());
  EXPECT_NE(a->GetCluster(), d->GetCluster());
  EXPECT_EQ(a->GetCluster()->GetTransferCount(), 2u);
  EXPECT_EQ(Scaleout::RegisteredClusterCount(), 3u);
  EXPECT_EQ(a->GetRemoteClusterId(), b->GetRemoteClusterId());

  // Leaving keeps the configuration for the transfer to store.
  a->Stop();
  EXPECT_EQ(a->GetCluster(), nullptr);
  EXPECT_EQ(a->GetClusterConfig().AsDict().GetStringView("type"), "ha");
  EXPECT_EQ(b->GetCluster()->GetTransferCount(), 1u);
  EXPECT_EQ(Scaleout::RegisteredClusterCount(), 3u);
  b.reset();
  c.reset();
  EXPECT_EQ(Scaleout::RegisteredClusterCount(), 1u);
  d.reset();
  EXPECT_EQ(Scaleout::RegisteredClusterCount(), 0u);
}

TEST_F(ClusterTransferTest, AKeyFromThePeerIdIsTheSameOnEveryMemberAndSaidOnce) {
  const PeerID clusterPeer = PeerID::NewRandom();
  BencEntity info = Info("", "", local_, clusterPeer.ToHex());
  Scaleout::ClusterID identity = Scaleout::ReadClusterConfig(info.AsDict(), local_.WithSuffixOf());
  EXPECT_EQ(identity.GetSecret().Text(), "A" + clusterPeer.ToBase32());
  EXPECT_EQ(identity.GetSecretForm(), 1);
  // Written back in its stored form.
  EXPECT_EQ(Secrets::String::FromStored(info.AsDict().GetStringView("secret")).Text(),
            "A" + clusterPeer.ToBase32());
  BencEntity another = Info("", "", PeerID::NewRandom(), clusterPeer.ToHex());
  EXPECT_TRUE(identity.SameCluster(
      Scaleout::ReadClusterConfig(another.AsDict(), PeerID::NewRandom().WithSuffixOf())));

  TestTransfer first(BaseTransfer::kSyncFolder, 1, 0);
  TestTransfer second(BaseTransfer::kSyncFolder, 2, 0);
  const BencEntity plain = Info("", "", local_, clusterPeer.ToHex());
  ClusterTransfer a(&plain.AsDict(), first);
  ClusterTransfer b(&plain.AsDict(), second);
  EXPECT_EQ(a.GetCluster(), b.GetCluster());
  EXPECT_EQ(log_.CountContaining("cluster key derived from its peer id, give the cluster a secret"),
            1u);
}

}  // namespace

namespace {

TEST_F(ClusterTransferTest, ANewerConfigurationOfTheSameClusterIsTakenAnotherIsRefused) {
  TestTransfer transfer(BaseTransfer::kSyncFolder, 1, 0);
  BencEntity info = Info(secret_, "ha", local_);
  ClusterTransfer cluster(&info.AsDict(), transfer);
  ASSERT_EQ(cluster.GetCluster()->GetVersion(), 1u);
  const BencEntity newer = Info(secret_, "ha", local_, "", 4);
  EXPECT_TRUE(cluster.UpdateClusterConfig(newer.AsDict()));
  EXPECT_EQ(cluster.GetCluster()->GetVersion(), 4u);
  // An older version of the same cluster is no change of cluster either.
  EXPECT_TRUE(cluster.UpdateClusterConfig(info.AsDict()));
  EXPECT_EQ(cluster.GetCluster()->GetVersion(), 4u);
  const BencEntity other = Info(SyncSecret::GenerateNew().Text(), "ha", local_);
  EXPECT_FALSE(cluster.UpdateClusterConfig(other.AsDict()));
  cluster.Stop();
  EXPECT_FALSE(cluster.UpdateClusterConfig(newer.AsDict()));
}

}  // namespace
