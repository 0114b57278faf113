// What a peer's download queue asks of its transfer: the peers ranked after
// a peer, and the kind of torrent that downloads a file from a peer.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../support/FakeFilesController.h"
#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/FullFilesAvailability.h"
#include "core/SyncMessageThread.h"
#include "core/SyncPeer.h"
#include "net/PeersPolicy.h"
#include "torrent/BaseTorrentFile.h"
#include "torrent/TorrentController.h"
#include "transfer/BaseTransfer.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"
#include "util/BencodedList.h"

namespace {

PeerID RankedPeerId(uint8_t last) {
  uint8_t bytes[20] = {0x20, 0x42};
  bytes[19] = last;
  return PeerID::FromBytes(bytes, sizeof bytes);
}

// A transfer whose peers the test lists, of a chosen cluster kind.
class RankingTransfer : public BaseTransfer {
 public:
  RankingTransfer() : BaseTransfer(kSyncFolder) {}
  ~RankingTransfer() override {
    for (const std::shared_ptr<SyncPeer>& peer : peers_) peer->Detach();
  }
  int32_t GetClusterKind() const override { return clusterKind; }
  void AddPeer(std::shared_ptr<SyncPeer> peer) { peers_.push_back(std::move(peer)); }
  std::optional<PeerLink> GetPeerLink(const SyncPeer&) const override { return link; }

  int32_t clusterKind = 0;
  std::optional<PeerLink> link;
};

struct RankingLock {
  RankingLock() {
    SyncMessageThread::Instance().SetStopFlag(false);
    UpdateCachedClocks();
  }
  ScopedCoreLock lock;
};

class BaseTransferPeersTest : protected RankingLock, public ::testing::Test {
 protected:
  // A peer of the transfer, online at version unless offline.
  std::shared_ptr<SyncPeer> Peer(uint8_t last, SyncPeerType type = SyncPeer::kStoredPeer,
                                 uint32_t version = 0x04010000, bool online = true) {
    auto peer = std::make_shared<SyncPeer>(nullptr, RankedPeerId(last), &transfer_, type, nullptr);
    if (online) {
      peer->SetAddress(SockAddr::FromIPv4(0x0A000000u + last, 4000), TRANSPORT::TCP,
                       PeerVersion(version), ByteVector(), type);
    }
    transfer_.AddPeer(peer);
    return peer;
  }
  void Rank(const std::vector<std::pair<const SyncPeer*, int32_t>>& ranks) {
    BencEntity request(BENC_DICT);
    BencodedList& list = request.AsDict().InsertList("peers_policy")->AsList();
    for (const auto& [peer, priority] : ranks) {
      BencodedDict* entry = list.AppendDict();
      entry->InsertBytes("peer", peer->GetPeerID().data(), PeerID::kSize);
      entry->InsertInt("prio", priority);
    }
    transfer_.peersPolicy->MergePeersPolicy(request.AsDict());
  }

  RankingTransfer transfer_;
};

using PeerList = std::vector<std::shared_ptr<SyncPeer>>;

TEST_F(BaseTransferPeersTest, NonPriorityPeersAreTheOnlinePeersRankedAfterAPeer) {
  std::shared_ptr<SyncPeer> owner = Peer(1);
  std::shared_ptr<SyncPeer> better = Peer(2);
  std::shared_ptr<SyncPeer> worst = Peer(3);
  std::shared_ptr<SyncPeer> worse = Peer(4);
  std::shared_ptr<SyncPeer> offline = Peer(5, SyncPeer::kStoredPeer, 0x04010000, false);
  std::shared_ptr<SyncPeer> unlisted = Peer(6);
  EXPECT_TRUE(transfer_.GetNonPriorityPeers(*owner).empty()) << "without a policy";
  Rank({{owner.get(), 2},
        {better.get(), 1},
        {worst.get(), 5},
        {worse.get(), 3},
        {offline.get(), 4}});
  // Those ranked after a peer come lowest-ranked first.
  EXPECT_EQ(transfer_.GetNonPriorityPeers(*owner), (PeerList{worst, worse}));
  EXPECT_EQ(transfer_.GetPriorityPeers(*owner), (PeerList{unlisted, better}));
  // The unlisted peer counts as -1: every listed one comes after it.
  EXPECT_EQ(transfer_.GetNonPriorityPeers(*unlisted), (PeerList{worst, worse, owner, better}));
}

TEST_F(BaseTransferPeersTest, InAClusterOfEqualsEveryOtherPeerComesAfterTheMembers) {
  std::shared_ptr<SyncPeer> owner = Peer(1);
  std::shared_ptr<SyncPeer> member = Peer(2, SyncPeer::kFollower);
  std::shared_ptr<SyncPeer> outside = Peer(3);
  std::shared_ptr<SyncPeer> offline = Peer(4, SyncPeer::kStoredPeer, 0x04010000, false);
  transfer_.clusterKind = 2;
  EXPECT_EQ(transfer_.GetPriorityPeers(*owner), (PeerList{member}));
  EXPECT_EQ(transfer_.GetNonPriorityPeers(*owner), (PeerList{outside, offline}));
  EXPECT_EQ(transfer_.GetNonPriorityPeers(*member), (PeerList{owner, outside, offline}));
}

struct KindCase {
  uint32_t version;
  uint64_t size;
  uint32_t havePieces;
  const char* forced;
  const char* verify;
  int32_t kind;
  // The peer's availability says it has the whole file.
  bool peerWhole = true;
  // The link's direct-transfer size figure (0: none), and a direct attempt
  // of the file that failed before.
  uint64_t linkThreshold = 0;
  bool directFailed = false;
};

TEST_F(BaseTransferPeersTest, SmallFilesGoByDirectTransferOfThePeersVersion) {
  const KindCase cases[] = {
      {0x04010000, 1024, 0, "false", "false", BaseTorrentFile::kKindDirectV3},
      {0x02030000, 1024, 0, "false", "false", BaseTorrentFile::kKindDirectV2},
      {0x02020000, 1024, 0, "false", "false", BaseTorrentFile::kKindDirect},
      // Too old for direct transfers.
      {0x02010000, 1024, 0, "false", "false", BaseTorrentFile::kKindFile},
      // Many pieces and no link figure: at most 1,048,576 bytes go direct.
      {0x04010000, 1048576, 0, "false", "false", BaseTorrentFile::kKindDirectV3},
      {0x04010000, 1048577, 0, "false", "false", BaseTorrentFile::kKindFile},
      // Below the link's figure, not at it.
      {0x04010000, 1048577, 0, "false", "false", BaseTorrentFile::kKindDirectV3, true, 1048578},
      {0x04010000, 1048577, 0, "false", "false", BaseTorrentFile::kKindFile, true, 1048577},
      // Some pieces are here already.
      {0x04010000, 1048576, 1, "false", "false", BaseTorrentFile::kKindFile},
      {0x04010000, 1024, 0, "false", "true", BaseTorrentFile::kKindFile},
      // The peer does not have all of it, or a direct attempt failed.
      {0x04010000, 1024, 0, "false", "false", BaseTorrentFile::kKindFile, false},
      {0x04010000, 1024, 0, "false", "false", BaseTorrentFile::kKindFile, true, 0, true},
      // Above the direct size limit.
      {0x04010000, (uint64_t{1} << 32) + 1, 0, "false", "false", BaseTorrentFile::kKindFile},
      // The largest file whose message stays below 0x13000000 bytes (which
      // a version 3 reader takes for a login), and one byte more.
      {0x04010000, 306928103, 0, "false", "false", BaseTorrentFile::kKindDirectV3, true,
       uint64_t{1} << 40},
      {0x04010000, 306928104, 0, "false", "false", BaseTorrentFile::kKindFile, true,
       uint64_t{1} << 40},
      // Forced: the peer's direct kind whatever the file, but for a message
      // that could be misread.
      {0x02010000, 1048577, 0, "true", "false", BaseTorrentFile::kKindDirect, false},
      {0x03000000, 1048577, 1, "true", "true", BaseTorrentFile::kKindDirectV3, false},
      {0x04010000, 306928104, 0, "true", "false", BaseTorrentFile::kKindFile, false},
  };
  FakeFilesController fake;
  transfer_.settings = fake.Controller().settings;
  uint8_t last = 1;
  for (const KindCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + " " + std::to_string(c.size) + " forced " + c.forced +
                 " verify " + c.verify + " whole " + std::to_string(c.peerWhole) + " link " +
                 std::to_string(c.linkThreshold));
    fake.Set(TransferSettings::kDirectTorrentForced, c.forced);
    fake.Set(TransferSettings::kTransferJobVerifyDownloadedFiles, c.verify);
    SyncFileEntry* entry = fake.AddFile("f" + std::to_string(last), c.size, 100, 'h', false);
    entry->SetHavePieces(c.havePieces);
    entry->SetDirectTorrentDownloadAttemptFailed(c.directFailed);
    std::shared_ptr<SyncPeer> peer = Peer(last++, SyncPeer::kStoredPeer, c.version);
    auto availability = std::make_unique<FullFilesAvailability>(fake.Controller().GetSharePtr());
    if (c.peerWhole) availability->SetHavePieces(*entry, entry->GetTotalPieces(), nullptr, 0);
    peer->SetAvailability(std::move(availability));
    transfer_.link.reset();
    if (c.linkThreshold != 0) transfer_.link = BaseTransfer::PeerLink{0, 0, c.linkThreshold};
    EXPECT_EQ(transfer_.ChooseTorrentKind(entry, *peer), c.kind);
  }
}

TEST_F(BaseTransferPeersTest, AFileOfOnePieceGoesDirectWhateverTheLinksFigure) {
  FakeFilesController fake;
  transfer_.settings = fake.Controller().settings;
  SyncFileEntry* entry = fake.AddFile("one", 16384, 100, 'h', false);
  ASSERT_EQ(entry->GetTotalPieces(), 1u);
  std::shared_ptr<SyncPeer> peer = Peer(1);
  auto availability = std::make_unique<FullFilesAvailability>(fake.Controller().GetSharePtr());
  availability->SetHavePieces(*entry, 1, nullptr, 0);
  peer->SetAvailability(std::move(availability));
  transfer_.link = BaseTransfer::PeerLink{0, 0, 100};
  EXPECT_EQ(transfer_.ChooseTorrentKind(entry, *peer), BaseTorrentFile::kKindDirectV3);
}

}  // namespace
