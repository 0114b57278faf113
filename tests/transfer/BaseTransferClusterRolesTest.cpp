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
#include "core/SyncMessageThread.h"
#include "core/SyncPeer.h"
#include "logging/LogCategory.h"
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

}  // namespace
