#include <gtest/gtest.h>

#include <algorithm>

#include "core/SyncSecret.h"
#include "core/TransferSettings.h"
#include "scale/Scaleout.h"
#include "support/BencBuilders.h"
#include "support/FakeTimerClock.h"
#include "support/LogCapture.h"
#include "util/BencEntity.h"
#include "util/BencJsonParser.h"
#include "util/Bencoding.h"
#include "util/ThreadTimerQueue.h"

namespace {

using Cluster = Scaleout::ClusterT<BaseTransfer>;
using Scaleout::ClusterID;

class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Scaleout::SetHeartbeatInterval(2);
    root_ = std::make_shared<TransferSettings>(nullptr);
    TransferSettings::RegisterDefaults(*root_);
  }
  void TearDown() override { Scaleout::SetHeartbeatInterval(7); }

  ClusterID Identity(uint8_t kind) const {
    return ClusterID(kind, local_, secret_, PeerID(), 2, "group");
  }
  // A configuration listing this agent (by its plain id) and others.
  BencEntity Config(const char* type, const std::vector<PeerID>& others, int64_t v = 3) const {
    BencEntity config(BENC_DICT);
    config.InsertString("type", type);
    config.InsertInt64("v", v);
    BencEntity* agents = config.Insert("agents", BencEntity(BENC_LIST));
    agents->AsList().AppendString(local_.ToHex().c_str());
    for (const PeerID& id : others) agents->AsList().AppendString(id.ToHex().c_str());
    return config;
  }
  void RunSeconds(int seconds) {
    for (int s = 0; s < seconds; ++s) {
      clock_.AdvanceSeconds(1);
      clock_.AdvanceMs(1000);
      timers_.RunCoarse();
    }
  }

  LogCapture log_;
  FakeTimerClock clock_;
  ThreadTimerQueue timers_{clock_};
  std::shared_ptr<TransferSettings> root_;
  PeerID local_ = PeerID::NewRandom();
  Secrets::String secret_ = SyncSecret::GenerateNew();
};

TEST_F(ClusterTest, WithoutSecretNothingIsConfigured) {
  const ClusterID bare(0, local_, Secrets::String(), PeerID(), 0, "");
  Cluster cluster(Config("none", {PeerID::NewRandom()}), root_, bare, timers_, clock_);
  EXPECT_EQ(cluster.GetVersion(), 0u);
  EXPECT_TRUE(cluster.GetMembers().empty());
  EXPECT_EQ(Bencoding::Serialize(cluster.SaveConfig()).size(), 2u);
  EXPECT_EQ(cluster.GetSettings(), nullptr);
}

TEST_F(ClusterTest, AgentAloneLeadsAtOnceWithoutElectionAndAfterItWithOne) {
  for (const char* type : {"none", "gws"}) {
    Cluster cluster(Config(type, {}), root_, Identity(Scaleout::ClusterKindFromText(type)), timers_,
                    clock_);
    EXPECT_TRUE(cluster.IsLeader()) << type;
    EXPECT_EQ(cluster.GetElection(), nullptr);
    EXPECT_EQ(cluster.GetClusterSize(), 1u);
  }
  Cluster ha(Config("ha", {}), root_, Identity(1), timers_, clock_);
  ASSERT_NE(ha.GetElection(), nullptr);
  EXPECT_FALSE(ha.IsLeader());
  RunSeconds(1);
  EXPECT_TRUE(ha.IsLeader());
  EXPECT_EQ(ha.GetLeaderId(), ha.GetClusterPeerId());
}

TEST_F(ClusterTest, MembersAreKeptInClusterFormAndInByteOrder) {
  const PeerID a = PeerID::NewRandom();
  const PeerID b = PeerID::NewRandom();
  Cluster cluster(Config("none", {b, a, b}), root_, Identity(0), timers_, clock_);
  const ClusterID& id = cluster.GetIdentity();
  std::vector<PeerID> expected{id.ForCluster(a), id.ForCluster(b)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(cluster.GetMembers(), expected);
  EXPECT_TRUE(cluster.IsMember(id.ForCluster(a)));
  EXPECT_FALSE(cluster.IsLeader());
  EXPECT_EQ(log_.CountContaining("CL[" + std::string(id.GetLogTag().begin(), id.GetLogTag().end()) +
                                 "]: adding"),
            2u);
}

TEST_F(ClusterTest, SavedConfigurationRestoresTheLevelWithTheForcedSettings) {
  const PeerID other = PeerID::NewRandom();
  BencEntity config = Config("ha", {other}, 5);
  config.InsertString("config", "{\"folder_rescan_interval\": 77}");
  Cluster cluster(config, root_, Identity(1), timers_, clock_);
  const BencEntity saved = cluster.SaveConfig();
  EXPECT_EQ(DictKeysInOrder(Bencoding::Serialize(saved)),
            (std::vector<std::string>{"agents", "config", "local_peerid", "name", "peerid", "secret",
                                      "type", "v"}));
  EXPECT_EQ(saved.AsDict().GetInt64("v", 0), 5);
  EXPECT_EQ(saved.AsDict().GetString("type"), "ha");
  const BencEntity* agents = saved.AsDict().Find("agents");
  ASSERT_NE(agents, nullptr);
  ASSERT_EQ(agents->AsList().GetCount(), 2u);
  EXPECT_EQ(agents->AsList().GetString(0), cluster.GetClusterPeerId().ToHex());
  EXPECT_EQ(agents->AsList().GetString(0).substr(0, 2), "24");
  EXPECT_EQ(agents->AsList().GetString(1), cluster.GetIdentity().ForCluster(other).ToHex());

  const BencEntity level = JsonToBenc(saved.AsDict().GetStringView("config"));
  ASSERT_TRUE(level.IsDict());
  const BencEntity* protocols = level.AsDict().Find("tunnel_protocols");
  ASSERT_NE(protocols, nullptr);
  EXPECT_TRUE(protocols->AsDict().GetBool("ro", false));
  EXPECT_EQ(protocols->AsDict().GetString("value"), "tcp;inproc");
  for (const char* key : {"net.tls.require_mc_tokens", "net.tcp.streams", "tunnel_compress_stream"}) {
    const BencEntity* value = level.AsDict().Find(key);
    ASSERT_NE(value, nullptr) << key;
    EXPECT_TRUE(value->AsDict().GetBool("ro", false)) << key;
  }

  // A second agent's cluster made from the stored dictionary has the same level.
  Cluster restored(saved, root_, Identity(1), timers_, clock_);
  EXPECT_EQ(restored.GetSettings()->GetString(TransferSettings::kTunnelProtocols), "tcp;inproc");
  EXPECT_EQ(restored.GetSettings()->GetInt(TransferSettings::kFolderRescanInterval), 77);
  EXPECT_FALSE(restored.GetSettings()->SetValueFromText(TransferSettings::kTunnelProtocols, "utp"));
}

TEST_F(ClusterTest, OnlyNewerConfigurationsAreAdoptedAndALeftAgentNeverLeads) {
  Cluster cluster(Config("ha", {}, 3), root_, Identity(1), timers_, clock_);
  RunSeconds(1);
  ASSERT_TRUE(cluster.IsLeader());
  cluster.OnConfigFromPeer(Config("ha", {PeerID::NewRandom()}, 3));
  EXPECT_TRUE(cluster.GetMembers().empty());

  BencEntity without(BENC_DICT);
  without.InsertInt64("v", 4);
  without.Insert("agents", BencEntity(BENC_LIST))->AsList().AppendString(PeerID::NewRandom().ToHex().c_str());
  cluster.OnConfigFromPeer(without);
  EXPECT_EQ(cluster.GetVersion(), 4u);
  EXPECT_TRUE(log_.Contains("]: leaving"));
  EXPECT_FALSE(cluster.IsLeader());
  EXPECT_EQ(cluster.GetElection(), nullptr);
  RunSeconds(30);
  EXPECT_FALSE(cluster.IsLeader());

  // Listed again: a new election.
  cluster.OnConfigFromPeer(Config("ha", {}, 5));
  ASSERT_NE(cluster.GetElection(), nullptr);
  RunSeconds(1);
  EXPECT_TRUE(cluster.IsLeader());
}

}  // namespace
