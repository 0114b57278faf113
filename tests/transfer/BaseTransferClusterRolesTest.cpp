// A change of the cluster's leader: downloads wait while there is none, and
// the leader's and the new leader's peer objects swap roles.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../support/LogCapture.h"
#include "core/ClusterFollowerPeer.h"
#include "core/ClusterLeaderPeer.h"
#include "core/CoreLock.h"
#include "core/FolderKey.h"
#include "core/ScheduledTask.h"
#include "core/SyncSecret.h"
#include "core/SyncMessageThread.h"
#include "core/SyncPeer.h"
#include "logging/LogCategory.h"
#include "scale/ClusterTransfer.h"
#include "support/FakeFilesController.h"
#include "transfer/BaseTransfer.h"

namespace {

PeerID ClusterRolesPeerId(uint8_t last) {
  uint8_t bytes[20] = {0x20, 0x45};
  bytes[19] = last;
  return PeerID::FromBytes(bytes, sizeof bytes);
}

// A transfer of a cluster of a leader and its followers.
class ClusterRolesTransfer : public BaseTransfer {
 public:
  ClusterRolesTransfer() : BaseTransfer(kSyncFolder) {}
  ~ClusterRolesTransfer() override {
    for (const std::shared_ptr<SyncPeer>& peer : peers_) peer->Detach();
  }
  int32_t GetClusterKind() const override { return 1; }
  std::shared_ptr<SyncPeer> AddPeer(uint8_t last, SyncPeerType type) {
    std::shared_ptr<SyncPeer> peer =
        SyncPeer::Create(nullptr, ClusterRolesPeerId(last), this, type, nullptr);
    peer->SetAddress(SockAddr::FromIPv4(0x0A000000u + last, 4000), TRANSPORT::TCP,
                     PeerVersion(0x04010000), ByteVector(), type);
    peers_.push_back(peer);
    return peer;
  }
  const std::vector<std::shared_ptr<SyncPeer>>& Peers() const { return peers_; }
  using BaseTransfer::CreateClusterTransfer;
  using BaseTransfer::SetupCluster;
};

struct ClusterRolesLock {
  ClusterRolesLock() { SyncMessageThread::Instance().SetStopFlag(false); }
  ScopedCoreLock lock;
};

class BaseTransferClusterRolesTest : protected ClusterRolesLock, public ::testing::Test {
 protected:
  // The class of each listed peer: "leader", "follower" or "other".
  std::vector<std::string> Classes() const {
    std::vector<std::string> classes;
    for (const std::shared_ptr<SyncPeer>& peer : transfer_.Peers()) {
      if (dynamic_cast<ClusterLeaderPeer*>(peer.get()) != nullptr) {
        classes.push_back("leader");
      } else if (dynamic_cast<ClusterFollowerPeer*>(peer.get()) != nullptr) {
        classes.push_back("follower");
      } else {
        classes.push_back("other");
      }
    }
    return classes;
  }

  ClusterRolesTransfer transfer_;
};

TEST_F(BaseTransferClusterRolesTest, LeaderAToNoneToBSwapsTheirObjects) {
  const std::shared_ptr<SyncPeer> a = transfer_.AddPeer(1, SyncPeer::kLeader);
  transfer_.AddPeer(2, SyncPeer::kFollower);
  transfer_.AddPeer(3, SyncPeer::kStoredPeer);
  ASSERT_EQ(Classes(), (std::vector<std::string>{"leader", "follower", "other"}));

  LogCapture capture(LogCategory::kCore | LogCategory::kNetwork);
  transfer_.OnLeaderChanged(a->GetPeerID(), std::nullopt);
  EXPECT_TRUE(capture.Contains("stop all downloads until leader connection is ready"));
  EXPECT_TRUE(capture.Contains("downgrading peer to follower"));
  EXPECT_EQ(Classes(), (std::vector<std::string>{"follower", "follower", "other"}));
  // The old object is let go; its copy keeps the address.
  EXPECT_EQ(a->GetTransfer(), nullptr);
  EXPECT_TRUE(transfer_.Peers()[0]->IsOnline());

  transfer_.OnLeaderChanged(std::nullopt, ClusterRolesPeerId(2));
  EXPECT_TRUE(capture.Contains("upgrading peer to leader"));
  EXPECT_EQ(Classes(), (std::vector<std::string>{"follower", "leader", "other"}));
  EXPECT_EQ(transfer_.Peers()[1]->GetPeerType(), SyncPeer::kLeader);
}

TEST_F(BaseTransferClusterRolesTest, TheSameLeaderKeepsEveryObject) {
  transfer_.AddPeer(1, SyncPeer::kLeader);
  transfer_.AddPeer(2, SyncPeer::kFollower);
  const std::vector<std::shared_ptr<SyncPeer>> before = transfer_.Peers();
  transfer_.OnLeaderChanged(ClusterRolesPeerId(1), ClusterRolesPeerId(1));
  EXPECT_EQ(transfer_.Peers(), before);
}

TEST_F(BaseTransferClusterRolesTest, ALeaderOfAnotherClassIsSkippedNotFatal) {
  transfer_.AddPeer(1, SyncPeer::kLeader);
  const std::shared_ptr<SyncPeer> other = transfer_.AddPeer(3, SyncPeer::kStoredPeer);
  LogCapture capture(LogCategory::kNetwork);
  // The new leader's object is no follower object, the old one's no leader
  // object.
  transfer_.OnLeaderChanged(ClusterRolesPeerId(1), ClusterRolesPeerId(3));
  transfer_.OnLeaderChanged(ClusterRolesPeerId(3), std::nullopt);
  EXPECT_EQ(transfer_.Peers()[1], other);
  EXPECT_EQ(capture.CountContaining("peer of another class keeps its role"), 2u);
}

// The kinds' cluster set-up: a new cluster transfer (logged, the earlier one
// stopped and replaced), a new folder id, the peers' state tasks dropped for
// discovery to make again, and the folder key's PeerID the agent's own only
// when asked.
TEST_F(BaseTransferClusterRolesTest, ClusterSetUpMakesANewClusterTransferAndFolderId) {
  for (const bool useAgentId : {false, true}) {
    SCOPED_TRACE(useAgentId ? "agent id" : "folder id kept");
    ClusterRolesTransfer transfer;
    transfer.folderKey = FolderKey::FromSecretString(SyncSecret::GenerateNew(), 1);
    const PeerID folderPeer = ClusterRolesPeerId(40);
    transfer.folderKey->SetPeerID(folderPeer);
    const std::shared_ptr<SyncPeer> peer = transfer.AddPeer(41, SyncPeer::kStoredPeer);
    using Callback = ScheduledTaskCallback<BaseTransfer, &BaseTransfer::ResetFileError>;
    peer->stateSyncTask =
        std::make_shared<ScheduledTask>(600, std::make_unique<Callback>(&transfer), "state sync");
    LogCapture capture(LogCategory::kCore);
    transfer.CreateClusterTransfer(nullptr);
    const auto first = transfer.GetClusterTransfer();
    const uint64_t id = transfer.transferId;
    const auto made = transfer.SetupCluster(nullptr, useAgentId);
    EXPECT_EQ(capture.CountContaining("using cluster 0000"), 2u);
    EXPECT_EQ(made, transfer.GetClusterTransfer());
    EXPECT_NE(made, first);
    EXPECT_EQ(made->GetClusterKind(), 0);
    EXPECT_NE(transfer.transferId, id);
    EXPECT_NE(transfer.transferId, 0u);
    EXPECT_EQ(peer->stateSyncTask, nullptr);
    EXPECT_EQ(transfer.folderKey->GetPeerIDOrEmpty(),
              useAgentId ? PeerID::GetCurrent() : folderPeer);
  }
}

// Becoming follower or leader sets every peer's state task up again; the
// leader's turn needs a files controller, tells the cluster transfer (which
// has no cluster here, so no storage check to start) and restarts the
// online peers' downloads.
TEST_F(BaseTransferClusterRolesTest, BecomingFollowerOrLeaderSetsThePeersStateTasksUp) {
  const std::shared_ptr<SyncPeer> peer = transfer_.AddPeer(51, SyncPeer::kStoredPeer);
  transfer_.folderKey = FolderKey::FromSecretString(SyncSecret::GenerateNew(), 1);
  transfer_.folderKey->SetPeerID(ClusterRolesPeerId(50));
  transfer_.CreateClusterTransfer(nullptr);
  transfer_.OnSwitchedToLeader();
  EXPECT_EQ(peer->stateSyncTask, nullptr) << "no files controller: nothing";

  transfer_.OnSwitchedToFollower();
  ASSERT_NE(peer->stateSyncTask, nullptr);
  peer->stateSyncTask.reset();

  FakeFilesController fake;
  transfer_.filesController = fake.Shared();
  transfer_.OnSwitchedToLeader();
  transfer_.OnSwitchedToLeader();
  EXPECT_NE(peer->stateSyncTask, nullptr);
  EXPECT_EQ(transfer_.GetClusterTransfer()->GetLeaderTask(), nullptr);
  transfer_.filesController.reset();
}

}  // namespace

namespace {

BencEntity ClusterInfoSettings(const std::string& secret, int64_t version) {
  BencEntity settings(BENC_DICT);
  BencEntity* info = settings.Insert("cluster_info", BencEntity(BENC_DICT));
  if (!secret.empty()) {
    info->AsDict().InsertString("secret", secret);
    info->AsDict().InsertString("type", "ha");
    info->AsDict().InsertInt64("v", version);
  }
  return settings;
}

TEST_F(BaseTransferClusterRolesTest, AClusterConfigurationJoinsOnceAndAnEmptyOneNone) {
  uint32_t changes = 0;
  // Nothing named: no cluster, and no change that would renew the folder.
  transfer_.ApplyClusterInfo(ClusterInfoSettings("", 0).AsDict(), &changes);
  EXPECT_EQ(changes, 0u);
  EXPECT_EQ(transfer_.GetClusterTransfer(), nullptr);

  const std::string secret = "AHKZ7QPQ4WFTRZJDKI7ZVTCUAQ5DC3HTW";
  transfer_.ApplyClusterInfo(ClusterInfoSettings(secret, 1).AsDict(), &changes);
  EXPECT_EQ(changes, 2u);
  ASSERT_NE(transfer_.GetClusterTransfer(), nullptr);
  const auto cluster = transfer_.GetClusterTransfer()->GetCluster();
  ASSERT_NE(cluster, nullptr);
  // A newer version of the same cluster is handed on, not joined anew.
  changes = 0;
  transfer_.ApplyClusterInfo(ClusterInfoSettings(secret, 5).AsDict(), &changes);
  EXPECT_EQ(changes, 0u);
  EXPECT_EQ(transfer_.GetClusterTransfer()->GetCluster(), cluster);
  EXPECT_EQ(cluster->GetVersion(), 5u);
  // Another cluster is joined instead.
  transfer_.ApplyClusterInfo(ClusterInfoSettings("ADP3LF7AIIBLNJLSL7DK3QC7B4BSSQNBA", 1).AsDict(),
                             &changes);
  EXPECT_EQ(changes, 2u);
  EXPECT_NE(transfer_.GetClusterTransfer()->GetCluster(), cluster);
}

}  // namespace
