// How many of its peers a folder downloads from at once: the limit follows
// the links' download rates and a random raise, peers with something to
// offer are unchoked while below it, the slowest is choked while above it.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../support/FakeMonotonicSeconds.h"
#include "../support/LogCapture.h"
#include "core/CoreLock.h"
#include "core/SyncMessageThread.h"
#include "core/SyncPeer.h"
#include "logging/LogCategory.h"
#include "transfer/BaseTransfer.h"

namespace {

PeerID ChokingPeerId(uint8_t last) {
  uint8_t bytes[20] = {0x20, 0x43};
  bytes[19] = last;
  return PeerID::FromBytes(bytes, sizeof bytes);
}

// A transfer whose peers and link rates the test sets; rand() is the
// test's.
class ChokingTransfer : public BaseTransfer {
 public:
  ChokingTransfer() : BaseTransfer(kSyncFolder) {
    SetRandomSource([this] { return randomValue; });
  }
  ~ChokingTransfer() override {
    for (const std::shared_ptr<SyncPeer>& peer : peers_) peer->Detach();
  }
  std::optional<PeerLink> GetPeerLink(const SyncPeer&) const override {
    if (linkDown == 0) return std::nullopt;
    return PeerLink{linkDown, linkDown / 2, 0};
  }
  std::shared_ptr<SyncPeer> AddPeer(uint8_t last, bool online) {
    auto peer = std::make_shared<SyncPeer>(nullptr, ChokingPeerId(last), this,
                                           SyncPeer::kStoredPeer, nullptr);
    if (online) {
      peer->SetAddress(SockAddr::FromIPv4(0x0A000000u + last, 4000), TRANSPORT::TCP,
                       PeerVersion(0x04010000), ByteVector(), SyncPeer::kStoredPeer);
    }
    peers_.push_back(peer);
    return peer;
  }
  void SetLimit(int32_t limit) { activePeerLimit_ = limit; }
  void SetLastRaise(int64_t second) { activePeerLimitTime_ = second; }

  int randomValue = 0;
  uint64_t linkDown = 0;
};

struct ChokingLock {
  ChokingLock() { SyncMessageThread::Instance().SetStopFlag(false); }
  ScopedCoreLock lock;
};

class BaseTransferChokingTest : protected ChokingLock, public ::testing::Test {
 protected:
  std::vector<std::shared_ptr<SyncPeer>> OnlinePeers(int count) {
    std::vector<std::shared_ptr<SyncPeer>> made;
    for (int i = 0; i < count; ++i) made.push_back(transfer_->AddPeer(next_++, true));
    return made;
  }
  static size_t CountChoked(const std::vector<std::shared_ptr<SyncPeer>>& peers) {
    size_t choked = 0;
    for (const auto& peer : peers) choked += peer->IsChoked() ? 1 : 0;
    return choked;
  }

  FakeMonotonicSeconds clock_{1000};
  // Made after the clock: its last raise is the clock's start.
  std::unique_ptr<ChokingTransfer> transfer_ = std::make_unique<ChokingTransfer>();
  uint8_t next_ = 1;
};

TEST_F(BaseTransferChokingTest, WithoutPeersNothingChangesAndNothingIsLogged) {
  LogCapture capture(LogCategory::kCore);
  transfer_->UpdateNumberOfActivePeers(false);
  transfer_->UpdateNumberOfActivePeers(true);
  EXPECT_EQ(transfer_->GetActivePeerLimit(), 5);
  EXPECT_EQ(capture.Count(), 0u);
}

TEST_F(BaseTransferChokingTest, TheLimitFollowsTheAverageRateTheRandomRaiseAndItsBounds) {
  struct Case {
    const char* name;
    int peers;
    uint64_t down;
    int64_t elapsed;
    int random;
    int32_t limit;
  };
  const Case cases[] = {
      {"average exactly 2.0 keeps it", 10, 2048, 0, 0, 5},
      {"2.8 per peer counts as 2 in whole units", 10, 2867, 0, 0, 5},
      {"average 3 raises it", 10, 3072, 0, 0, 6},
      {"average exactly 1.0 lowers it", 10, 1024, 0, 0, 4},
      {"no rates keep it", 10, 0, 0, 0, 5},
      {"31 s since the last raise beats 0 % 30 + 30", 10, 0, 31, 0, 7},
      {"30 s does not", 10, 0, 30, 0, 5},
      {"31 s does not beat 1 % 30 + 30", 10, 0, 31, 1, 5},
      {"one valid peer bounds it to 2", 1, 0, 0, 0, 2},
      {"one valid peer below 1024 bytes a second is not lowered", 1, 1023, 0, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transfer_ = std::make_unique<ChokingTransfer>();
    next_ = 1;
    OnlinePeers(c.peers);
    // An offline peer is not valid.
    transfer_->AddPeer(200, false);
    transfer_->linkDown = c.down;
    transfer_->randomValue = c.random;
    clock_.Advance(c.elapsed);
    transfer_->UpdateNumberOfActivePeers(false);
    EXPECT_EQ(transfer_->GetActivePeerLimit(), c.limit);
  }
}

TEST_F(BaseTransferChokingTest, OnlyChokedPeersWithSomethingToOfferAreUnchokedUnlessForced) {
  std::vector<std::shared_ptr<SyncPeer>> peers = OnlinePeers(6);
  std::shared_ptr<SyncPeer> offline = transfer_->AddPeer(100, false);
  for (const auto& peer : peers) ASSERT_TRUE(peer->Choke());
  ASSERT_TRUE(offline->Choke());
  peers[1]->GetStats().bytesToDownload = 10;
  peers[4]->GetStats().bytesToDownload = 10;
  offline->GetStats().bytesToDownload = 10;

  LogCapture capture(LogCategory::kCore);
  transfer_->UpdateNumberOfActivePeers(false);
  EXPECT_FALSE(peers[1]->IsChoked());
  EXPECT_FALSE(peers[4]->IsChoked());
  EXPECT_EQ(CountChoked(peers), 4u);
  EXPECT_TRUE(offline->IsChoked());
  EXPECT_TRUE(capture.Contains("UpdateNumberOfActivePeers : avrDownSpeed = 0, avrUpSpeed = 0, "
                               "unchoked = 2 (was 0), peers = 7, valid peers = 6"));

  // Forced: any choked online peer, until the limit of 5 is reached.
  transfer_->UpdateNumberOfActivePeers(true);
  EXPECT_EQ(transfer_->GetActivePeerLimit(), 5);
  EXPECT_EQ(CountChoked(peers), 1u);
  EXPECT_TRUE(offline->IsChoked());
  EXPECT_TRUE(capture.Contains("unchoked = 5 (was 2)"));
}

TEST_F(BaseTransferChokingTest, TheSlowestUnchokedPeerIsChokedOnceItsUnchokeIsAMinuteOld) {
  std::vector<std::shared_ptr<SyncPeer>> peers = OnlinePeers(3);
  const uint64_t received[] = {300, 100, 200};
  for (size_t i = 0; i < peers.size(); ++i) {
    peers[i]->GetRateMeter().Add(received[i], 0);
    peers[i]->GetRateMeter().Update();
  }
  // Just unchoked, the slowest one is held.
  ASSERT_TRUE(peers[1]->Choke());
  peers[1]->Unchoke();
  transfer_->SetLimit(3);
  // An average of exactly 1.0 lowers the limit to 2 at every pass.
  transfer_->linkDown = 1024;

  clock_.Advance(30);
  transfer_->UpdateNumberOfActivePeers(false);
  EXPECT_EQ(transfer_->GetActivePeerLimit(), 2);
  EXPECT_EQ(CountChoked(peers), 0u);

  clock_.Advance(31);
  // Raised just now: the random raise waits.
  transfer_->SetLastRaise(clock_.Now());
  LogCapture capture(LogCategory::kCore);
  transfer_->UpdateNumberOfActivePeers(false);
  EXPECT_TRUE(peers[1]->IsChoked());
  EXPECT_EQ(CountChoked(peers), 1u);
  EXPECT_TRUE(capture.Contains("avrDownSpeed = 3, avrUpSpeed = 1, unchoked = 2 (was 3)"));
}

}  // namespace
