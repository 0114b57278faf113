#include "core/SyncPeer.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../support/LogCapture.h"
#include "../support/TestTransfer.h"
#include "core/ClusterFollowerPeer.h"
#include "core/ClusterLeaderPeer.h"
#include "core/CoreClock.h"
#include "logging/DebugOptions.h"
#include "logging/LogGlobal.h"
#include "util/BencStreamWriter.h"
#include "util/BencodedDict.h"
#include "util/Bencoding.h"

namespace {

PeerID SyncPeerTestId(uint8_t last) {
  uint8_t bytes[20] = {0x20, 0x44, 0x45};
  bytes[18] = 0x1A;
  bytes[19] = last;
  return PeerID::FromBytes(bytes, sizeof bytes);
}

std::string SyncPeerRecord(const SyncPeer& peer) {
  BencStreamWriter writer;
  peer.Serialize(writer);
  const ByteVector bytes = writer.TakeBuffer();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Runs what should stop the agent with the log writing to standard error,
// where the death test reads it.
void SyncPeerDiesLogging(const std::function<void()>& fatal) {
  LogStartEarly();
  DebugOptions::Create();
  fatal();
}

// A transfer that may start downloads and may be a cluster's.
class SyncPeerTestTransfer : public TestTransfer {
 public:
  SyncPeerTestTransfer() : TestTransfer(kSyncFolder, 1, 0) {}
  int32_t GetClusterKind() const override { return clusterKind; }
  bool CanStartNewDownloads() const override { return canDownload; }
  int32_t clusterKind = 0;
  bool canDownload = true;
};

class SyncPeerTest : public ::testing::Test {
 protected:
  void SetUp() override { UpdateCachedClocks(); }
  std::string FolderTag() const {
    const ByteVector& tag = transfer_.GetLogTag();
    return std::string(reinterpret_cast<const char*>(tag.data()), tag.size());
  }
  std::shared_ptr<SyncPeer> NewPeer(SyncPeerType type = SyncPeer::kStoredPeer) {
    return SyncPeer::Create(nullptr, id_, &transfer_, type, nullptr);
  }

  SyncPeerTestTransfer transfer_;
  PeerID id_ = SyncPeerTestId(0x2B);
  const std::string idBytes_ = std::string(reinterpret_cast<const char*>(id_.data()), 20);
};

TEST_F(SyncPeerTest, TheStoredRecordKeepsItsKeyOrderAndPrefersTheCurrentAddress) {
  const std::shared_ptr<SyncPeer> peer = NewPeer();
  EXPECT_EQ(SyncPeerRecord(*peer), "d2:id20:" + idBytes_ +
                                       "19:last_sync_completedi0e14:last_data_senti0e"
                                       "14:last_data_recvi0e7:user_id0:e");
  const SockAddr first = SockAddr::FromIPv4(0x01020304, 5678);
  peer->SetAddress(first, TRANSPORT::TCP, PeerVersion(0x04010001), ByteVector("u", 1), 4);
  EXPECT_EQ(SyncPeerRecord(*peer), "d2:id20:" + idBytes_ +
                                       "19:last_sync_completedi0e9:last_addr6:" +
                                       std::string("\x01\x02\x03\x04\x16\x2e", 6) +
                                       "14:last_data_senti0e14:last_data_recvi0e7:user_id1:ue");
  // Offline it writes the last address; online elsewhere the new one.
  peer->OnAddressLost();
  EXPECT_NE(SyncPeerRecord(*peer).find(std::string("\x01\x02\x03\x04\x16\x2e", 6)),
            std::string::npos);
  peer->SetAddress(SockAddr::FromIPv4(0x05060708, 80), TRANSPORT::TCP, PeerVersion(), ByteVector(),
                   4);
  peer->SetName("laptop");
  peer->UpdateLastSeen();
  const std::string record = SyncPeerRecord(*peer);
  EXPECT_NE(record.find("9:last_addr6:" + std::string("\x05\x06\x07\x08\x00\x50", 6) +
                        "4:name6:laptop9:last_seeni"),
            std::string::npos);
  // Read back it is the same peer, of type 4.
  const BencEntity parsed = BencodedDict::FromBytes(record.data(), record.size());
  const std::shared_ptr<SyncPeer> back = SyncPeer::CreateFromRecord(nullptr, parsed, &transfer_);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->GetPeerID(), id_);
  EXPECT_EQ(back->GetPeerType(), SyncPeer::kStoredPeer);
  EXPECT_EQ(back->GetName(), "laptop");
  EXPECT_EQ(back->GetLastSeen(), peer->GetLastSeen());
  EXPECT_EQ(back->GetLastAddress(), SockAddr::FromIPv4(0x05060708, 80));
  EXPECT_FALSE(back->IsOnline());
  EXPECT_EQ(SyncPeerRecord(*back), record);
}

TEST_F(SyncPeerTest, LeadersAndFollowersWriteNoRecord) {
  transfer_.clusterKind = 1;
  for (SyncPeerType type : {SyncPeer::kLeader, SyncPeer::kFollower}) {
    EXPECT_EQ(SyncPeerRecord(*NewPeer(type)), "") << int{type};
  }
  // Outside a cluster a plain peer may carry a cluster type; it writes none
  // either.
  transfer_.clusterKind = 0;
  const std::shared_ptr<SyncPeer> plain = NewPeer(SyncPeer::kLeader);
  EXPECT_EQ(dynamic_cast<ClusterLeaderPeer*>(plain.get()), nullptr);
  EXPECT_EQ(SyncPeerRecord(*plain), "");
}

TEST_F(SyncPeerTest, RecordsWithoutAUsableIdGiveNoPeer) {
  const struct {
    const char* name;
    std::string record;
    bool made;
  } kCases[] = {
      {"19 bytes", "d2:id19:" + idBytes_.substr(0, 19) + "e", false},
      {"21 bytes", "d2:id21:" + idBytes_ + "xe", false},
      {"all zero", "d2:id20:" + std::string(20, '\0') + "e", false},
      {"no id", "d4:name1:xe", false},
      {"bare id", "d2:id20:" + idBytes_ + "e", true},
      {"undecodable address", "d2:id20:" + idBytes_ + "9:last_addr3:abce", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    const BencEntity parsed = BencodedDict::FromBytes(c.record.data(), c.record.size());
    const std::shared_ptr<SyncPeer> peer = SyncPeer::CreateFromRecord(nullptr, parsed, &transfer_);
    EXPECT_EQ(peer != nullptr, c.made);
    if (peer != nullptr) {
      EXPECT_EQ(peer->GetPeerType(), SyncPeer::kStoredPeer);
      EXPECT_EQ(peer->GetLastAddress().GetPort(), 0);
    }
    EXPECT_EQ(log.Contains("assert failed"), std::string(c.name) == "undecodable address");
  }
}

TEST_F(SyncPeerTest, AddressesSetPriorityNameAndTheDownloadTasks) {
  const std::shared_ptr<SyncPeer> peer = NewPeer();
  EXPECT_FALSE(peer->IsOnline());
  EXPECT_EQ(peer->GetName(), SockAddr::Any(false).ToString());
  EXPECT_EQ(peer->LogPrefix(), "SP[" + FolderTag() + "] [1A2B]: ");
  const SockAddr lan = SockAddr::FromIPv4(0x7F000001, 3000);
  peer->SetAddress(lan, TRANSPORT::TCP, PeerVersion(0x02000000), ByteVector("user", 4), 2);
  EXPECT_TRUE(peer->IsOnline());
  EXPECT_EQ(peer->GetPriority(), SyncPeer::kLanPriority);
  EXPECT_EQ(peer->GetName(), "127.0.0.1:3000");
  EXPECT_EQ(peer->GetUserIdText(), "OVZWK4Q");
  EXPECT_EQ(peer->GetPeerType(), 2);
  EXPECT_TRUE(peer->AreDownloadTasksRunning());
  // Already online: a new address and version, but no restart.
  peer->StopDownloadTasks();
  peer->SetAddress(SockAddr::FromIPv4(0x08080808, 4000), TRANSPORT::uTP, PeerVersion(0x04010001),
                   peer->GetUserId(), 4);
  EXPECT_FALSE(peer->AreDownloadTasksRunning());
  EXPECT_EQ(peer->GetPriority(), SyncPeer::kLanPriority);
  EXPECT_EQ(peer->GetPeerVersion(), PeerVersion(0x04010001));
  EXPECT_EQ(peer->GetTransport(), TRANSPORT::uTP);
  EXPECT_EQ(peer->GetPeerType(), 4);
  // Lost: offline, the first two hashes emptied, the tasks stopped.
  peer->StartDownloadTasks();
  for (size_t i = 0; i < 4; ++i) peer->StateHash(i) = ByteVector("h", 1);
  peer->OnAddressLost();
  EXPECT_FALSE(peer->IsOnline());
  EXPECT_EQ(peer->GetTransport(), TRANSPORT::UNKNOWN);
  EXPECT_FALSE(peer->AreDownloadTasksRunning());
  EXPECT_TRUE(peer->StateHash(0).empty());
  EXPECT_TRUE(peer->StateHash(1).empty());
  EXPECT_FALSE(peer->StateHash(2).empty());
  EXPECT_EQ(peer->GetLastAddress(), SockAddr::FromIPv4(0x08080808, 4000));
  // Back online while the transfer can start no downloads: the tasks wait.
  transfer_.canDownload = false;
  peer->SetAddress(lan, TRANSPORT::TCP, PeerVersion(), ByteVector(), 4);
  EXPECT_FALSE(peer->AreDownloadTasksRunning());
}

TEST_F(SyncPeerTest, KindsAndTypeChanges) {
  const std::shared_ptr<SyncPeer> peer = NewPeer(2);
  EXPECT_TRUE(peer->IsSameKind(3));
  EXPECT_TRUE(peer->IsSameKind(2));
  EXPECT_FALSE(peer->IsSameKind(1));
  EXPECT_EQ(peer->SetPeerType(4), 2);
  EXPECT_EQ(peer->GetPeerType(), 4);
  transfer_.clusterKind = 1;
  const std::shared_ptr<SyncPeer> follower = NewPeer(SyncPeer::kFollower);
  EXPECT_FALSE(follower->IsSameKind(3));
  EXPECT_EQ(follower->SetPeerType(SyncPeer::kFollower), SyncPeer::kFollower);
  EXPECT_EQ(follower->LogPrefix(), "SP[" + FolderTag() + "] [1A2B] [F]: ");
  follower->Detach();
  EXPECT_EQ(follower->LogPrefix(), "SP[] [1A2B] [F]: ");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(SyncPeerDiesLogging([&] { follower->SetPeerType(4); }),
               "assert failed .*SyncPeer.cpp");
}

TEST_F(SyncPeerTest, DetachClosesTheConnectionsWithoutCallingBack) {
  const std::shared_ptr<SyncPeer> peer = NewPeer();
  class Counting : public PeerMessageConnectionCallback {
   public:
    bool OnPeerMessage(PeerMessageConnection*, BencodedDict&) override {
      ++calls;
      return true;
    }
    int calls = 0;
  } callback;
  auto listed = std::make_shared<PeerMessageConnection>(peer, &callback, "listed");
  auto notify = std::make_shared<PeerMessageConnection>(peer, &callback, "notify");
  peer->AddMessageConnection(listed);
  peer->NotifyConnection() = notify;
  peer->Detach();
  EXPECT_EQ(peer->GetTransfer(), nullptr);
  EXPECT_EQ(callback.calls, 0);
  EXPECT_EQ(listed->GetOwner(), nullptr);
  EXPECT_EQ(notify->GetOwner(), nullptr);
  EXPECT_EQ(peer->NotifyConnection(), nullptr);
  // The list keeps its closed elements until the peer goes.
  EXPECT_EQ(peer->GetMessageConnections().size(), 1u);
  listed->CloseAndNotify();
  EXPECT_EQ(callback.calls, 0);
}

TEST_F(SyncPeerTest, ALeaderBecomesAFollowerWithItsReachabilityOnly) {
  transfer_.clusterKind = 1;
  const std::shared_ptr<SyncPeer> leader = NewPeer(SyncPeer::kLeader);
  ASSERT_NE(dynamic_cast<ClusterLeaderPeer*>(leader.get()), nullptr);
  leader->SetAddress(SockAddr::FromIPv4(0x0A000001, 9000), TRANSPORT::uTP2, PeerVersion(0x04010001),
                     ByteVector("id", 2), SyncPeer::kLeader);
  leader->SetName("leader");
  leader->SetPriorityServer(true);
  leader->UpdateLastSeen();
  leader->SetLastSyncCompleted(5);
  leader->SetPriority(7);
  const std::shared_ptr<SyncPeer> follower = leader->ToFollowerPeer();
  ASSERT_NE(dynamic_cast<ClusterFollowerPeer*>(follower.get()), nullptr);
  EXPECT_EQ(follower->GetPeerType(), SyncPeer::kFollower);
  EXPECT_EQ(follower->GetPeerID(), leader->GetPeerID());
  EXPECT_EQ(follower->GetAddress(), leader->GetAddress());
  EXPECT_EQ(follower->GetLastAddress(), leader->GetLastAddress());
  EXPECT_EQ(follower->GetTransport(), TRANSPORT::uTP2);
  EXPECT_EQ(follower->GetUserId(), ByteVector("id", 2));
  EXPECT_EQ(follower->GetPeerVersion(), PeerVersion(0x04010001));
  EXPECT_EQ(follower->GetPriority(), 7);
  EXPECT_TRUE(follower->IsPriorityServer());
  EXPECT_EQ(follower->GetName(), "10.0.0.1:9000");
  EXPECT_EQ(follower->GetLastSeen(), 0);
  EXPECT_EQ(follower->GetLastSyncCompleted(), 0);
  EXPECT_TRUE(follower->AreDownloadTasksRunning());
  // And back.
  EXPECT_NE(dynamic_cast<ClusterLeaderPeer*>(follower->ToLeaderPeer().get()), nullptr);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(SyncPeerDiesLogging([&] { leader->ToLeaderPeer(); }),
               "assert failed .*SyncPeer.cpp");
  EXPECT_DEATH(SyncPeerDiesLogging([&] { NewPeer(4)->ToFollowerPeer(); }),
               "assert failed .*SyncPeer.cpp");
}

}  // namespace
