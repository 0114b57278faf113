// The folder's statistics pass and its status code: what is left to
// upload and the round it belongs to, a peer reaching sync, a tree changing
// under the walk, the bytes of a huge file's pieces, and the status decision
// against a rendering written from its rules.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../support/FakeFilesController.h"
#include "../support/LogCapture.h"
#include "../support/RunProgram.h"
#include "../support/TransferEventRecorder.h"
#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/FileEntryError.h"
#include "core/FullFilesAvailability.h"
#include "core/SyncMessageThread.h"
#include "core/SyncPeer.h"
#include "core/TransferSize.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "logging/LogCategory.h"
#include "transfer/BaseTransfer.h"

namespace {

PeerID PeersStatPeerId(uint8_t last) {
  uint8_t bytes[20] = {0x20, 0x44};
  bytes[19] = last;
  return PeerID::FromBytes(bytes, sizeof bytes);
}

class PeersStatTransfer : public BaseTransfer {
 public:
  PeersStatTransfer() : BaseTransfer(kSyncFolder) {
    CreateScheduledTasks();
    // Stands for a transfer that was initialised and has met peers.
    folderState->SetInitialState(false, false);
    everConnected = true;
  }
  ~PeersStatTransfer() override {
    for (const std::shared_ptr<SyncPeer>& peer : peers_) peer->Detach();
    filesController.reset();
  }
  std::shared_ptr<SyncPeer> AddPeer(uint8_t last) {
    auto peer = std::make_shared<SyncPeer>(nullptr, PeersStatPeerId(last), this,
                                           SyncPeer::kStoredPeer, nullptr);
    peer->SetAddress(SockAddr::FromIPv4(0x0A000000u + last, 4000), TRANSPORT::TCP,
                     PeerVersion(0x04010000), ByteVector(), SyncPeer::kStoredPeer);
    peers_.push_back(peer);
    return peer;
  }
  // A peer as the transfer restores it from its saved record.
  std::shared_ptr<SyncPeer> AddPeerFromRecord(uint8_t last, BencodedDict& record) {
    const PeerID id = PeersStatPeerId(last);
    record.InsertBytes("id", id.data(), 20);
    std::shared_ptr<SyncPeer> peer = SyncPeer::CreateFromRecord(nullptr, record, this);
    if (peer == nullptr) return nullptr;
    peer->SetAddress(SockAddr::FromIPv4(0x0A000000u + last, 4000), TRANSPORT::TCP,
                     PeerVersion(0x04010000), ByteVector(), SyncPeer::kStoredPeer);
    peers_.push_back(peer);
    return peer;
  }
  size_t PeerCount() const { return peers_.size(); }
};

class PeersStatEvents : public TransferEventRecorder {
 public:
  void OnPeerStatChanged(BaseTransfer*, SyncPeer*) override { events.push_back("PeerStat"); }
  void OnTransferPeersStatChanged(BaseTransfer*, uint64_t up, uint64_t down) override {
    events.push_back("PeersStat:" + std::to_string(up) + "/" + std::to_string(down));
  }
  void OnTransferSyncStarted(BaseTransfer*) override { events.push_back("SyncStarted"); }
  void OnTransferSyncFinished(BaseTransfer*) override { events.push_back("SyncFinished"); }
  // Only the events of this file's interest.
  std::vector<std::string> Take(const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& event : events) {
      if (event.rfind(prefix, 0) == 0) found.push_back(event);
    }
    events.clear();
    return found;
  }
};

struct PeersStatLock {
  PeersStatLock() {
    SyncMessageThread::Instance().SetStopFlag(false);
    UpdateCachedClocks();
  }
  ScopedCoreLock lock;
};

class BaseTransferPeersStatTest : protected PeersStatLock, public ::testing::Test {
 protected:
  BaseTransferPeersStatTest() {
    fake_.Install();
    fake_.Controller().initialized = true;
    fake_.Controller().initialScanPending = false;
    fake_.Set(TransferSettings::kMergeFullAvailability, "true");
    transfer_.settings = fake_.Controller().settings;
    transfer_.filesController = fake_.Shared();
    EXPECT_TRUE(transfer_.AddListener({&events_, "events"}));
  }
  ~BaseTransferPeersStatTest() override { transfer_.RemoveListener(&events_); }

  // Runs one pass to its end; between the walk's steps, between runs.
  void RunPass(uint64_t mask = ~uint64_t{0}, const std::function<void()>& between = nullptr) {
    // As the controller's hash task has done before a pass.
    fake_.Controller().GetTree().CalcEntryTreeHash(true);
    CoUtil::Scheduler scheduler(mask);
    CoTask::BaseTask<std::suspend_always> pass = transfer_.UpdatePeersStat(scheduler);
    while (pass.ResumeInnermost()) {
      if (between) between();
    }
  }
  // The peer's availability: it has the files of have whole, lacks the
  // others.
  void PeerHas(SyncPeer& peer, const std::vector<std::pair<SyncFileEntry*, bool>>& have) {
    auto availability = std::make_unique<FullFilesAvailability>(fake_.Controller().GetSharePtr());
    for (const auto& [entry, whole] : have) {
      availability->SetHavePieces(*entry, whole ? entry->GetTotalPieces() : 0, nullptr, 0);
    }
    peer.SetAvailability(std::move(availability));
  }

  FakeFilesController fake_;
  PeersStatTransfer transfer_;
  PeersStatEvents events_;
};

TEST_F(BaseTransferPeersStatTest, AnUploadRoundGrowsKeepsItsTotalAndEndsAtZero) {
  SyncFileEntry* a = fake_.AddFile("a", 100, 10);
  SyncFileEntry* b = fake_.AddFile("b", 60, 10);
  std::shared_ptr<SyncPeer> peer = transfer_.AddPeer(1);
  struct Round {
    bool hasA, hasB;
    int64_t left, total, last;
    std::vector<std::string> peerEvents;
  };
  const Round rounds[] = {
      {true, true, 0, 0, 0, {}},
      {false, true, 100, 100, 100, {}},
      {true, false, 60, 100, 60, {}},
      // In sync again: told once, and not at the next pass.
      {true, true, 0, 0, 0, {"PeerStat"}},
      {true, true, 0, 0, 0, {}},
  };
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.left);
    PeerHas(*peer, {{a, round.hasA}, {b, round.hasB}});
    RunPass();
    EXPECT_EQ(transfer_.bytesLeftUp, round.left);
    EXPECT_EQ(transfer_.uploadRoundTotal, round.total);
    EXPECT_EQ(transfer_.uploadLastSeen, round.last);
    EXPECT_EQ(peer->GetStats().bytesToUpload, static_cast<uint64_t>(round.left));
    EXPECT_EQ(events_.Take("PeerStat"), round.peerEvents);
  }
  EXPECT_NE(peer->GetStats().inSyncSince, 0);
  EXPECT_EQ(transfer_.lastSyncCompleted, peer->GetStats().inSyncSince);
}

// The peer's own last sync time, which the API, the page and the console
// show: kept while nothing moves, taken anew once a sync ends, also one
// that began and ended between two passes.
TEST_F(BaseTransferPeersStatTest, APeersLastSyncTimeIsTakenWhenASyncEnds) {
  SyncFileEntry* a = fake_.AddFile("a", 100, 10);
  std::shared_ptr<SyncPeer> peer = transfer_.AddPeer(1);
  const int64_t now = CachedWallClockSeconds();
  constexpr int64_t kOld = 1000;
  struct Pass {
    const char* name;
    int64_t kept;       // the time before the pass; -1 leaves it as it is
    bool peerHasA;      // else something is to go to the peer
    bool payloadMoved;  // a file went to the peer since the kept time
    int64_t expected;
  };
  const Pass passes[] = {
      {"first seen in sync", 0, true, false, now},
      {"in sync, nothing moved", kOld, true, false, kOld},
      {"a file went between two passes", kOld, true, true, now},
      {"a sync under way", kOld, false, false, kOld},
      {"that sync ended", -1, true, false, now},
  };
  for (const Pass& pass : passes) {
    SCOPED_TRACE(pass.name);
    if (pass.kept >= 0) peer->SetLastSyncCompleted(pass.kept);
    if (pass.payloadMoved) peer->OnDataSent(100);
    PeerHas(*peer, {{a, pass.peerHasA}});
    RunPass();
    EXPECT_EQ(peer->GetLastSyncCompleted(), pass.expected);
  }
}

// A peer restored after a restart whose saved last data fell in the second
// of its kept sync time: nothing has been exchanged with it yet, so its
// first pass in step keeps that time (the loser of a conflict is told by
// it whether the peer saw its edit).
TEST_F(BaseTransferPeersStatTest, ARestoredPeersSavedDataTimesAreNoNewSync) {
  SyncFileEntry* a = fake_.AddFile("a", 100, 10);
  constexpr int64_t kOld = 1000;
  BencEntity saved(BENC_DICT);
  BencodedDict& record = saved.AsDict();
  record.InsertInt64("last_sync_completed", kOld);
  record.InsertInt64("last_data_sent", kOld);
  record.InsertInt64("last_data_recv", kOld);
  std::shared_ptr<SyncPeer> peer = transfer_.AddPeerFromRecord(1, record);
  ASSERT_NE(peer, nullptr);
  PeerHas(*peer, {{a, true}});
  RunPass();
  EXPECT_EQ(peer->GetLastSyncCompleted(), kOld);
  // Payload moved in this run is a sync again.
  peer->OnDataReceived(100);
  RunPass();
  EXPECT_EQ(peer->GetLastSyncCompleted(), CachedWallClockSeconds());
}

// A peer that went offline during a sync and came back: until a merge with
// it has finished, nothing to exchange says nothing of it, so its first
// passes keep its last sync time; the merge's end (as the transfer records
// it) makes the next pass in step a sync.
TEST_F(BaseTransferPeersStatTest, AReturningPeerIsInSyncOnlyAfterAMergeWithIt) {
  SyncFileEntry* a = fake_.AddFile("a", 100, 10);
  std::shared_ptr<SyncPeer> peer = transfer_.AddPeer(1);
  constexpr int64_t kOld = 1000;
  peer->SetLastSyncCompleted(kOld);
  PeerHas(*peer, {{a, false}});
  RunPass();
  ASSERT_TRUE(peer->syncInProgress);
  peer->OnAddressLost();
  RunPass();
  peer->SetAddress(SockAddr::FromIPv4(0x0A000001u, 4000), TRANSPORT::TCP, PeerVersion(0x04010000),
                   ByteVector(), SyncPeer::kStoredPeer);
  PeerHas(*peer, {{a, true}});
  for (int pass = 0; pass < 2; ++pass) {
    RunPass();
    EXPECT_EQ(peer->GetLastSyncCompleted(), kOld) << pass;
  }
  peer->stateUnknown = false;
  RunPass();
  EXPECT_EQ(peer->GetLastSyncCompleted(), CachedWallClockSeconds());
}

TEST_F(BaseTransferPeersStatTest, APeersMissingFileCountsAsLeftToDownloadFromIt) {
  SyncFileEntry* missing = fake_.AddFile("m", 5000, 10, 'h', false);
  SyncFileEntry* here = fake_.AddFile("h", 300, 10);
  std::shared_ptr<SyncPeer> peer = transfer_.AddPeer(1);
  PeerHas(*peer, {{missing, true}, {here, true}});
  RunPass();
  EXPECT_EQ(peer->GetStats().bytesToDownload, 5000u);
  EXPECT_EQ(peer->GetStats().filesToDownload, 1u);
  // Nothing has to go to the peer for either file, and it holds both.
  EXPECT_EQ(peer->GetStats().filesInSync, 2u);
  EXPECT_EQ(peer->GetStats().bytesInSync, 5300u);
  EXPECT_EQ(transfer_.bytesLeftDown, 5000);
  EXPECT_EQ(events_.Take("PeersStat"), (std::vector<std::string>{"PeersStat:0/5000"}));
  // Seen whole at the peer: the file records when.
  EXPECT_NE(missing->GetExtraTime(-1), -1);
}

TEST_F(BaseTransferPeersStatTest, AFileNoOnlinePeerCanSupplyIsShownUntilOneCan) {
  SyncFileEntry* missing = fake_.AddFile("m", 5000, 10, 'h', false);
  std::shared_ptr<SyncPeer> peer = transfer_.AddPeer(1);
  const auto shown = [this, missing] {
    const std::shared_ptr<BaseFileEntryError> error =
        transfer_.folderState->FindFileEntryError(BaseFileEntryError::ERROR_SOURCE_HAS_PROBLEM);
    return error != nullptr && error->HasEntry(*missing);
  };
  struct Pass {
    bool seedable;
    bool online;
    bool shown;
  };
  // The peer holds the file but cannot serve it; then it can; then it is
  // unusable again but offline, which counts as no knowledge.
  for (const Pass pass : {Pass{false, true, true}, Pass{true, true, false}, Pass{false, true, true},
                          Pass{false, false, false}}) {
    SCOPED_TRACE(std::to_string(pass.seedable) + " " + std::to_string(pass.online));
    PeerHas(*peer, {{missing, true}});
    peer->GetAvailability()->SetSeedable(*missing, pass.seedable);
    if (!pass.online)
      peer->SetAddress(SockAddr(), TRANSPORT::TCP, PeerVersion(0x04010000), ByteVector(),
                       SyncPeer::kStoredPeer);
    RunPass();
    EXPECT_EQ(shown(), pass.shown);
  }
}

TEST_F(BaseTransferPeersStatTest, WithoutPeersTheStatusIsNoPeersAndThePassStillReports) {
  fake_.AddFile("a", 100, 10);
  RunPass();
  EXPECT_EQ(transfer_.bytesLeftUp, 0);
  EXPECT_EQ(transfer_.GetStatusCode(), 8);
  EXPECT_EQ(events_.Take("PeersStat"), (std::vector<std::string>{"PeersStat:0/0"}));
  transfer_.everConnected = false;
  EXPECT_EQ(transfer_.GetStatusCode(), 11);
}

TEST_F(BaseTransferPeersStatTest, ATreeChangedDuringTheWalkKeepsTheOldSize) {
  fake_.AddFile("a", 100, 10);
  fake_.AddFile("b", 200, 10);
  RunPass();
  const uint64_t counted = transfer_.GetTransferSizeOrEmpty().CurrentSizeOnDisk().GetSize();
  ASSERT_EQ(counted, 300u);

  bool added = false;
  LogCapture capture(LogCategory::kCore);
  RunPass(0, [&] {
    if (!added) fake_.AddFile("c", 400, 10);
    added = true;
  });
  EXPECT_TRUE(capture.Contains("UpdatePeersStat - tree changed, skipping transfer stat update"));
  EXPECT_EQ(transfer_.GetTransferSizeOrEmpty().CurrentSizeOnDisk().GetSize(), counted);
}

TEST_F(BaseTransferPeersStatTest, SyncStartsAndFinishesOnlyWhenTheStatusEntersOrLeavesSyncing) {
  SyncFileEntry* a = fake_.AddFile("a", 100, 10);
  std::shared_ptr<SyncPeer> peer = transfer_.AddPeer(1);
  // Nothing is left to exchange: only the traffic decides.
  PeerHas(*peer, {{a, true}});
  struct Pass {
    uint8_t received, sent;
    int32_t status;
    std::vector<std::string> told;
  };
  // Received and sent: 5; nothing moving: 7; received only: 3.
  const Pass passes[] = {
      {1, 1, 5, {"SyncStarted"}},
      {0, 0, 7, {"SyncFinished"}},
      {1, 0, 3, {"SyncStarted"}},
      {1, 1, 5, {}},
  };
  for (const Pass& pass : passes) {
    SCOPED_TRACE(pass.status);
    transfer_.downChanged = pass.received;
    transfer_.upChanged = pass.sent;
    RunPass();
    EXPECT_EQ(transfer_.GetLastSyncStatus(), pass.status);
    EXPECT_EQ(events_.Take("Sync"), pass.told);
  }
}

TEST(BaseTransferPeersStatBytesTest, PieceBytesAreExactForHugeFiles) {
  struct Case {
    uint64_t n, size, pieces, bytes;
  };
  const Case cases[] = {
      // 2^45 bytes in 2^23 pieces: the product needs 68 bits.
      {(uint64_t{1} << 23) - 1, uint64_t{1} << 45, uint64_t{1} << 23,
       ((uint64_t{1} << 23) - 1) << 22},
      {uint64_t{1} << 23, uint64_t{1} << 45, uint64_t{1} << 23, uint64_t{1} << 45},
      {1, 100, 3, 33},
      {2, 100, 3, 66},
      {0, 100, 3, 0},
      {5, 100, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BaseTransfer::PieceBytes(c.n, c.size, c.pieces), c.bytes) << c.n << " " << c.size;
  }
}

TEST(BaseTransferPeersStatDecisionTest, TheDecisionMatchesARenderingWrittenFromItsRules) {
  std::string output;
  ASSERT_TRUE(RunProgram({"python3", SourceDir() + "/tests/transfer/data/sync_status.py"}, output));
  std::istringstream lines(output);
  int expected = 0;
  uint32_t combination = 0;
  for (; lines >> expected; ++combination) {
    const auto bit = [combination](int k) { return ((combination >> k) & 1u) != 0; };
    BaseTransfer::SyncStatusInputs in;
    in.received = bit(0);
    in.sent = bit(1);
    in.upDiff = bit(2);
    in.receiveRate = bit(3);
    in.incomplete = bit(4);
    in.reference = bit(5);
    in.mergeFull = bit(6);
    in.peers = bit(7);
    in.connected = bit(8);
    in.connectedDown = bit(9);
    in.needUp = bit(10);
    ASSERT_EQ(BaseTransfer::DecideSyncStatus(in), expected) << "combination " << combination;
  }
  EXPECT_EQ(combination, 2048u);
}

}  // namespace
