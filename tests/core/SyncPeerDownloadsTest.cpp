// A peer's download queue: what it queues, how many torrents a run starts
// and within which limits, what goes back to the queue, choking, failed
// files, priority peers and cluster members.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../support/FakeFilesController.h"
#include "../support/FakeMonotonicSeconds.h"
#include "../support/LogCapture.h"
#include "../support/ScriptedPartialAvailability.h"
#include "../support/TestTransfer.h"
#include "core/ClusterLeaderPeer.h"
#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/DownloadQueueSortingByFilename.h"
#include "core/DownloadQueueSortingByTime.h"
#include "core/FilesAvailability.h"
#include "core/ScheduledTask.h"
#include "core/SyncMessageThread.h"
#include "core/SyncPeer.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "logging/LogCategory.h"
#include "support/FakeTorrent.h"
#include "torrent/BaseTorrentFile.h"
#include "torrent/SyncPeerDisconnectThreadMessage.h"
#include "torrent/TorrentController.h"

namespace {

PeerID DownloadsPeerId(uint8_t last) {
  uint8_t bytes[20] = {0x20, 0x77};
  bytes[18] = 0xD1;
  bytes[19] = last;
  return PeerID::FromBytes(bytes, sizeof bytes);
}

// Pieces the peer can supply, per entry; none for an entry not listed.
class DownloadsAvailability : public FilesAvailability {
 public:
  using FilesAvailability::FilesAvailability;
  uint32_t CountDownloadablePieces(const SyncFileEntry& entry, bool, bool) override {
    const auto found = pieces.find(&entry);
    return found != pieces.end() ? found->second : 0;
  }
  uint32_t CountPiecesPeerLacks(const SyncFileEntry&) override { return 0; }
  void SetHavePieces(const SyncFileEntry& entry, uint32_t have, const uint8_t*,
                     uint32_t) override {
    calls.push_back("have " + entry.GetName() + " " + std::to_string(have));
  }
  void SetSeedable(const SyncFileEntry& entry, bool seedable) override {
    calls.push_back("seedable " + entry.GetName() + " " + std::to_string(seedable));
  }
  bool IsSeedable(const SyncFileEntry&) override { return true; }
  bool HasAllPieces(const SyncFileEntry&, bool) override { return false; }
  bool IsNotFullyAvailable(const SyncFileEntry&) override { return true; }
  void SetNotAvailable(const SyncFileEntry&, bool) override {}
  void Reset(const SyncFileEntry&) override {}

  std::map<const SyncFileEntry*, uint32_t> pieces;
  // What the torrents' reports changed, in order.
  std::vector<std::string> calls;
};

// A torrent for one file that accepts or refuses the peers it is asked to
// connect, and notes them and the peers it stops downloading from.
class DownloadsTorrent : public FakeTorrent {
 public:
  DownloadsTorrent(SyncFileEntry* entry, int32_t kind, bool accepts)
      : FakeTorrent(entry->GetFullPath(), kind, LOAD) {
    SetEntryRef(entry);
    needsPeers = true;
    acceptsPeers = accepts;
  }
  // "<peer id>: <reason>" of each stop.
  std::vector<std::string> StopLines() const {
    std::vector<std::string> lines;
    for (const auto& [peer, reason] : stops) lines.push_back(peer->GetPeerID().ToBase32() + ": " + reason);
    return lines;
  }
};

// A transfer that may start downloads, with scripted answers to the queue.
class DownloadsTransfer : public TestTransfer {
 public:
  DownloadsTransfer() : TestTransfer(kSyncFolder, 1, 0) {}
  bool CanStartNewDownloads() const override { return true; }
  bool CanDownloadFromPeerType(SyncPeerType) const override { return true; }
  bool CanLoadTorrents(int32_t) const override { return canLoad; }
  bool IsScanning() const override { return scanning; }
  void SetDownloadFailed(SyncFileEntry* entry) override { failed.push_back(entry->GetName()); }
  int32_t GetClusterKind() const override { return clusterKind; }
  size_t GetActiveDownloads() const override { return activeDownloads; }
  std::vector<std::shared_ptr<SyncPeer>> GetPriorityPeers(const SyncPeer&) const override {
    return priorityPeers;
  }
  std::vector<std::shared_ptr<SyncPeer>> GetNonPriorityPeers(const SyncPeer&) const override {
    return nonPriorityPeers;
  }

  bool canLoad = true;
  bool scanning = false;
  std::vector<std::string> failed;
  int32_t clusterKind = 0;
  size_t activeDownloads = 0;
  std::vector<std::shared_ptr<SyncPeer>> priorityPeers;
  std::vector<std::shared_ptr<SyncPeer>> nonPriorityPeers;
};

// A peer whose failed downloads the test records, as the torrents'
// connection reports do.
class DownloadsPeer : public SyncPeer {
 public:
  using SyncPeer::SyncPeer;
  void RecordFailure(SyncFileEntry* entry, uint32_t count, int64_t when) {
    FailedDownloads()[FileEntryWeakPtr(entry)] = {count, when};
  }
  size_t CountFailures() { return FailedDownloads().size(); }
  using SyncPeer::FailedDownloads;
};

// Taken before the tree and the tasks are made, released after they went.
struct DownloadsLock {
  DownloadsLock() {
    SyncMessageThread::Instance().SetStopFlag(false);
    UpdateCachedClocks();
  }
  ScopedCoreLock lock;
};

// One online peer of a folder whose files are missing here; the peer's
// availability and the folder's torrents are the test's.
class SyncPeerDownloadsTest : protected DownloadsLock, public ::testing::Test {
 protected:
  SyncPeerDownloadsTest() : log_(LogCategory::kNetwork | LogCategory::kCore) {}
  ~SyncPeerDownloadsTest() override {
    ResetFolder();
    transfer_.filesController.reset();
  }

  // For the next case of a table: no peer, no torrent.
  void ResetFolder() {
    for (const std::shared_ptr<SyncPeer>& peer : peers_) {
      peer->StopDownloadTasks();
      peer->Detach();
    }
    peers_.clear();
    peer_.reset();
    availabilities_.clear();
    torrents_.RemoveAllTorrents();
    log_.Clear();
  }

  // The folder with the options and its settings; then the first peer.
  void MakeFolder(const FakeFilesController::Options& options = {},
                  const std::map<TransferSettings::Key, const char*>& settings = {}) {
    fake_ = std::make_unique<FakeFilesController>(options);
    for (const auto& [key, text] : settings) fake_->Set(key, text);
    fake_->Controller().torrentController = &torrents_;
    transfer_.filesController = fake_->Shared();
    peer_ = MakePeer(1, SyncPeer::kStoredPeer);
  }
  std::shared_ptr<DownloadsPeer> MakePeer(uint8_t id, SyncPeerType type) {
    auto peer = std::make_shared<DownloadsPeer>(fake_->Controller().settings, DownloadsPeerId(id),
                                                &transfer_, type, nullptr);
    auto availability = std::make_unique<DownloadsAvailability>(fake_->Shared()->GetSharePtr());
    availabilities_[peer.get()] = availability.get();
    peer->SetAvailability(std::move(availability));
    peer->SetAddress(SockAddr::FromIPv4(0x08080808, 4000 + id), TRANSPORT::TCP,
                     PeerVersion(0x04010001), ByteVector(), type);
    peers_.push_back(peer);
    return peer;
  }

  // n missing files of one piece that every peer made so far can supply,
  // modified in their order.
  std::vector<SyncFileEntry*> Files(const std::string& prefix, size_t n) {
    std::vector<SyncFileEntry*> files;
    for (size_t i = 0; i < n; ++i) {
      SyncFileEntry* entry =
          fake_->AddFile(prefix + std::to_string(i), 1024, 1000 + nextMtime_++, 'h', false);
      for (auto& [peer, availability] : availabilities_) availability->pieces[entry] = 1;
      files.push_back(entry);
    }
    return files;
  }
  // A loaded torrent for the file, which the queue uses instead of making
  // one.
  std::shared_ptr<DownloadsTorrent> Torrent(SyncFileEntry* entry, bool accepts = true,
                                            int32_t kind = BaseTorrentFile::kKindFile) {
    auto torrent = std::make_shared<DownloadsTorrent>(entry, kind, accepts);
    torrents_.AddTorrent(torrent);
    return torrent;
  }
  void Queue(const std::vector<SyncFileEntry*>& files) {
    for (SyncFileEntry* entry : files) peer_->QueueDownload(entry, false);
  }
  static std::string QueueNames(const SyncPeer& peer) {
    std::string names;
    for (const FileEntryWeakPtr& ref : peer.GetDownloadQueue()) {
      names += (names.empty() ? "" : " ") + (ref.IsValid() ? ref.Get()->GetName() : "-");
    }
    return names;
  }

  LogCapture log_;
  TorrentController torrents_;
  DownloadsTransfer transfer_;
  std::unique_ptr<FakeFilesController> fake_;
  std::shared_ptr<DownloadsPeer> peer_;
  std::vector<std::shared_ptr<SyncPeer>> peers_;
  std::map<SyncPeer*, DownloadsAvailability*> availabilities_;
  int64_t nextMtime_ = 0;
};

struct BatchCase {
  const char* peerMaxActiveDownloads;
  size_t batch;
};

TEST_F(SyncPeerDownloadsTest, ARunStartsOneBatchOfTorrents) {
  const BatchCase cases[] = {{"500", 50}, {"99", 10}, {"1000", 100}};
  for (const BatchCase& c : cases) {
    SCOPED_TRACE(c.peerMaxActiveDownloads);
    MakeFolder({}, {{TransferSettings::kPeerMaxActiveDownloads, c.peerMaxActiveDownloads}});
    const std::vector<SyncFileEntry*> files = Files("f", 120);
    std::vector<std::shared_ptr<DownloadsTorrent>> torrents;
    for (SyncFileEntry* entry : files) torrents.push_back(Torrent(entry));
    Queue(files);
    ASSERT_EQ(peer_->GetDownloadQueue().size(), 120u);

    EXPECT_TRUE(peer_->ProcessDownloadQueue());
    EXPECT_EQ(peer_->CountDownloading(), c.batch);
    EXPECT_EQ(peer_->GetDownloadQueue().size(), 120u - c.batch);
    // The first of the queue, each connected to this peer once.
    EXPECT_EQ(torrents[c.batch - 1]->connected.size(), 1u);
    EXPECT_TRUE(torrents[c.batch]->connected.empty());
    EXPECT_TRUE(peer_->IsDownloading(files[0]));
    EXPECT_EQ(peer_->GetDownloadingBytes(), 1024u * c.batch);
    EXPECT_TRUE(log_.Contains(peer_->LogPrefix() +
                              "connect files to peer, queue:" + std::to_string(120 - c.batch) +
                              " downloading:" + std::to_string(c.batch) + "/"));
    peer_->StopDownloadTasks();
    EXPECT_EQ(peer_->CountDownloading(), 0u);
    ResetFolder();
  }
}

// A torrent removed while it waited (unloaded for want of a peer that
// sends anything) is no download of the peer's any more: the peer's byte
// window goes to the next files of its queue.
TEST_F(SyncPeerDownloadsTest, ARemovedTorrentLeavesThePeersDownloads) {
  MakeFolder({}, {{TransferSettings::kPeerMaxActiveDownloads, "10"}});
  const std::vector<SyncFileEntry*> files = Files("f", 3);
  std::vector<std::shared_ptr<DownloadsTorrent>> torrents;
  for (SyncFileEntry* entry : files) torrents.push_back(Torrent(entry));
  Queue(files);
  EXPECT_TRUE(peer_->ProcessDownloadQueue());
  ASSERT_TRUE(peer_->IsDownloading(files[0]));
  torrents[0]->Remove("unloadable");
  const std::vector<SyncFileEntry*> next = Files("g", 1);
  const std::shared_ptr<DownloadsTorrent> nextTorrent = Torrent(next[0]);
  Queue(next);
  peer_->ProcessDownloadQueue();
  EXPECT_FALSE(peer_->IsDownloading(files[0]));
  EXPECT_TRUE(peer_->IsDownloading(files[1]));
  EXPECT_TRUE(peer_->IsDownloading(next[0]));
  EXPECT_EQ(peer_->CountDownloading(), 3u);
  EXPECT_EQ(peer_->GetDownloadingBytes(), 3u * 1024);
}

// The byte window's counts follow every way a download starts and ends,
// at once: after each step they equal a walk of the files the peer is
// downloading (each file's size up to an eighth of the window, the big
// ones counted), so a finished file's bytes go to the next file at once.
TEST_F(SyncPeerDownloadsTest, TheWindowsCountsFollowEveryStartAndEndOfADownload) {
  MakeFolder({}, {{TransferSettings::kPeerMaxActiveDownloads, "6"}});
  std::vector<SyncFileEntry*> files;
  std::map<SyncFileEntry*, std::shared_ptr<DownloadsTorrent>> torrents;
  // Small files and, past an eighth of the 1 MiB window, big ones.
  const uint64_t sizes[] = {16384, 300000, 20000,  400000, 24576, 500000,
                            28672, 32768,  600000, 36864,  40960, 45056};
  for (const uint64_t size : sizes) {
    SyncFileEntry* entry =
        fake_->AddFile("w" + std::to_string(files.size()), size, 1000 + nextMtime_++, 'h', false);
    availabilities_[peer_.get()]->pieces[entry] = entry->GetTotalPieces();
    torrents[entry] = Torrent(entry);
    files.push_back(entry);
  }
  const auto downloading = [&] {
    std::vector<SyncFileEntry*> in;
    for (SyncFileEntry* entry : files) {
      if (peer_->IsDownloading(entry)) in.push_back(entry);
    }
    return in;
  };
  const auto report = [&](size_t which, SYNC_ERROR code) {
    const std::vector<SyncFileEntry*> in = downloading();
    ASSERT_GT(in.size(), which);
    peer_->OnTorrentConnectionChanged(torrents[in[which]].get(), true, code, "step");
  };
  struct Step {
    const char* name;
    std::function<void()> run;
  };
  const Step steps[] = {
      {"start",
       [&] {
         Queue(files);
         peer_->ProcessDownloadQueue();
       }},
      {"finish", [&] { report(0, SE_NO_ERROR); }},
      {"fail", [&] { report(1, SE_NET_STREAM_ERROR); }},
      {"a better tunnel asks again", [&] { report(0, SE_NET_GOT_BETTER_TUNNEL); }},
      {"refused", [&] { report(2, SE_TORRENT_INIT_ERROR); }},
      {"stopped for a file before it",
       [&] {
         const std::vector<SyncFileEntry*> in = downloading();
         ASSERT_FALSE(in.empty());
         const std::shared_ptr<SyncPeer> self = peer_;
         peer_->StopDownloading(in.back(), self, "cancel");
         peer_->OnTorrentConnectionChanged(torrents[in.back()].get(), true, SE_NO_ERROR, "cancel");
       }},
      {"torrent removed before it connected (the file deleted)",
       [&] {
         const std::vector<SyncFileEntry*> in = downloading();
         ASSERT_FALSE(in.empty());
         torrents[in.front()]->Remove("file deleted");
       }},
      {"the next pass", [&] { peer_->ProcessDownloadQueue(); }},
      {"peer gone", [&] { peer_->StopDownloadTasks(); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.run();
    const uint64_t share = peer_->GetQueueLimit() / 8;
    uint64_t bytes = 0;
    size_t big = 0;
    const std::vector<SyncFileEntry*> in = downloading();
    for (SyncFileEntry* entry : in) {
      bytes += std::min<uint64_t>(entry->GetSize(), share);
      if (entry->GetSize() > share) ++big;
    }
    EXPECT_EQ(peer_->CountDownloading(), in.size());
    EXPECT_EQ(peer_->GetDownloadingBytes(), bytes);
    EXPECT_EQ(peer_->CountBigDownloads(), big);
    EXPECT_TRUE(peer_->DownloadCountsMatchWalk());
    EXPECT_LE(big, 4u);
  }
  EXPECT_EQ(peer_->GetDownloadingBytes(), 0u);
}

struct QueueLimitCase {
  uint64_t speed;
  const char* factor;
  uint64_t limit;
};

TEST_F(SyncPeerDownloadsTest, TheByteWindowIsTheSpeedTimesTheBoundedFactor) {
  const QueueLimitCase cases[] = {
      // No rate measured yet: the minimum.
      {0, "2.0", 1048576},
      {1000000, "2.0", 2000000},
      {1000000, "50", 20000000},
      {100000000, "0.01", 10000000},
      {1000000000, "2.0", 268435456},
      // A product past 2^64 is bounded before it is converted.
      {UINT64_MAX, "20", 268435456},
  };
  for (const QueueLimitCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.speed) + " x " + c.factor);
    MakeFolder({}, {{TransferSettings::kPeerQueueFactor, c.factor}});
    peer_->UpdateQueueLimit(c.speed);
    EXPECT_EQ(peer_->GetQueueLimit(), c.limit);
  }
}

TEST_F(SyncPeerDownloadsTest, AChokedPeerGetsNothingAndAChokeWaitsAMinuteAfterAnUnchoke) {
  FakeMonotonicSeconds clock;
  UpdateCachedClocks();
  MakeFolder();
  const std::vector<SyncFileEntry*> files = Files("f", 2);
  std::shared_ptr<DownloadsTorrent> torrent = Torrent(files[0]);
  Queue({files[1]});
  ASSERT_TRUE(peer_->Choke());
  EXPECT_TRUE(peer_->IsChoked());
  EXPECT_FALSE(peer_->AreDownloadTasksRunning());
  EXPECT_TRUE(peer_->GetDownloadQueue().empty());
  peer_->OnFileWantsDownload(files[0], true);
  EXPECT_TRUE(peer_->GetDownloadQueue().empty());
  // Queued all the same, it is not started.
  EXPECT_TRUE(peer_->QueueDownload(files[0], true));
  EXPECT_EQ(peer_->GetDownloadQueue().size(), 1u);
  EXPECT_TRUE(peer_->ProcessDownloadQueue());
  EXPECT_EQ(peer_->CountDownloading(), 0u);
  EXPECT_TRUE(torrent->connected.empty());
  EXPECT_TRUE(peer_->Choke());

  peer_->Unchoke();
  EXPECT_FALSE(peer_->IsChoked());
  EXPECT_TRUE(peer_->AreDownloadTasksRunning());
  peer_->OnFileWantsDownload(files[0], true);
  EXPECT_EQ(torrent->connected.size(), 1u);
  clock.Advance(60);
  UpdateCachedClocks();
  EXPECT_FALSE(peer_->Choke());
  EXPECT_FALSE(peer_->IsChoked());
  clock.Advance(1);
  UpdateCachedClocks();
  EXPECT_TRUE(peer_->Choke());
  EXPECT_TRUE(log_.Contains(peer_->LogPrefix() + "choked"));
}

struct MixedWindowCase {
  const char* window;
  size_t large;
  size_t medium;
  size_t small;
  // Once the large files ended.
  size_t mediumAfter;
};

// Four files of 128 MiB, then 32 of 15 MiB and 20 of 16 KiB, all queued:
// the large files do not shut the others out of the byte window, and the
// window still bounds what the walk starts (at most one file's share over
// it, at most four files bigger than an eighth of it).
TEST_F(SyncPeerDownloadsTest, LargeFilesLeaveTheWindowToTheFilesQueuedBehindThem) {
  constexpr uint64_t kMiB = 1048576;
  const MixedWindowCase cases[] = {
      // Before the first rate measurement: the medium files are big ones
      // here too, four at a time once the large files ended.
      {"1048576", 4, 0, 20, 4},
      // An eighth of 256 MiB is 32 MiB: the large files count that much,
      // the medium ones whole, nine of them until the window is full.
      {"268435456", 4, 9, 0, 18},
  };
  for (const MixedWindowCase& c : cases) {
    SCOPED_TRACE(c.window);
    MakeFolder({}, {{TransferSettings::kPeerMinQueue, c.window}});
    std::vector<SyncFileEntry*> large, medium, small;
    const auto add = [&](std::vector<SyncFileEntry*>& into, const std::string& prefix, size_t n,
                         uint64_t size) {
      for (size_t i = 0; i < n; ++i) {
        SyncFileEntry* entry =
            fake_->AddFile(prefix + std::to_string(i), size, 1000 + nextMtime_++, 'h', false);
        availabilities_[peer_.get()]->pieces[entry] = entry->GetTotalPieces();
        into.push_back(entry);
      }
    };
    add(large, "large", 4, 128 * kMiB);
    add(medium, "medium", 32, 15 * kMiB);
    add(small, "small", 20, 16384);
    std::map<SyncFileEntry*, std::shared_ptr<DownloadsTorrent>> torrents;
    for (const auto* files : {&large, &medium, &small}) {
      for (SyncFileEntry* entry : *files) torrents[entry] = Torrent(entry);
    }
    for (const auto* files : {&large, &medium, &small}) Queue(*files);
    const auto inFlight = [&](const std::vector<SyncFileEntry*>& files) {
      return static_cast<size_t>(std::count_if(
          files.begin(), files.end(), [&](SyncFileEntry* e) { return peer_->IsDownloading(e); }));
    };
    const auto checkBound = [&] {
      const uint64_t limit = peer_->GetQueueLimit();
      EXPECT_LT(peer_->GetDownloadingBytes(), limit + limit / 8);
      size_t big = 0;
      for (const auto* files : {&large, &medium, &small}) {
        for (SyncFileEntry* entry : *files) {
          if (peer_->IsDownloading(entry) && entry->GetSize() > limit / 8) ++big;
        }
      }
      EXPECT_LE(big, 4u);
    };

    EXPECT_TRUE(peer_->ProcessDownloadQueue());
    EXPECT_EQ(inFlight(large), c.large);
    EXPECT_EQ(inFlight(medium), c.medium);
    EXPECT_EQ(inFlight(small), c.small);
    checkBound();

    for (SyncFileEntry* entry : large) torrents[entry]->Remove("done");
    EXPECT_TRUE(peer_->ProcessDownloadQueue());
    EXPECT_EQ(inFlight(medium), c.mediumAfter);
    checkBound();
    ResetFolder();
  }
}

struct WalkLimitCase {
  bool selective;
  size_t active;
  size_t started;
};

TEST_F(SyncPeerDownloadsTest, SelectiveFoldersStopOnlyAtTheFolderDownloadLimit) {
  // A byte window of one byte and one file per peer. The downloads a pass
  // starts count toward the folder's limit as it goes: one below it, one
  // more starts.
  const WalkLimitCase cases[] = {
      {false, 0, 1}, {true, 0, 10}, {true, 998, 2}, {true, 999, 1}, {true, 1000, 0},
      {false, 1000, 0},
  };
  for (const WalkLimitCase& c : cases) {
    SCOPED_TRACE(std::string(c.selective ? "selective" : "full") + " with " +
                 std::to_string(c.active) + " active");
    FakeFilesController::Options options;
    options.selective = c.selective;
    MakeFolder(options, {{TransferSettings::kPeerMaxActiveDownloads, "1"},
                         {TransferSettings::kPeerMinQueue, "1"},
                         {TransferSettings::kPeerMaxQueue, "1"}});
    transfer_.activeDownloads = c.active;
    const std::vector<SyncFileEntry*> files = Files("f", 20);
    for (SyncFileEntry* entry : files) Torrent(entry);
    Queue(files);
    log_.Clear();
    EXPECT_TRUE(peer_->ProcessDownloadQueue());
    EXPECT_EQ(peer_->CountDownloading(), c.started);
    EXPECT_EQ(peer_->GetDownloadQueue().size(), 20u - c.started);
    EXPECT_EQ(log_.Contains(peer_->LogPrefix() +
                            "skipping load torrent  - max number of downloads reached (1000/1000)"),
              c.active + c.started >= 1000);
    ResetFolder();
  }
}

TEST_F(SyncPeerDownloadsTest, RefusedFilesGoBackToTheFrontOfAnOrderedQueue) {
  for (const bool ordered : {true, false}) {
    SCOPED_TRACE(ordered ? "ordered" : "unordered");
    // Ten files a run.
    MakeFolder({}, {{TransferSettings::kPeerMaxActiveDownloads, "99"}});
    if (ordered) {
      // Oldest first: the order the files were made in.
      fake_->Share().downloadQueueSorting = std::make_shared<DownloadQueueSortingByTime>(2);
    }
    const std::vector<SyncFileEntry*> refused = Files("r", 2);
    const std::vector<SyncFileEntry*> accepted = Files("a", 10);
    const std::vector<SyncFileEntry*> later = Files("x", 2);
    for (SyncFileEntry* entry : refused) Torrent(entry, false);
    for (SyncFileEntry* entry : accepted) Torrent(entry);
    // The ordering puts them as the unordered queue has them.
    if (ordered) {
      Queue(later);
      Queue(accepted);
      Queue(refused);
    } else {
      Queue(refused);
      Queue(accepted);
      Queue(later);
    }
    EXPECT_TRUE(peer_->ProcessDownloadQueue());
    EXPECT_EQ(peer_->CountDownloading(), 10u);
    EXPECT_EQ(QueueNames(*peer_), ordered ? "r0 r1 x0 x1" : "x0 x1 r0 r1");
    EXPECT_TRUE(log_.Contains(peer_->LogPrefix() + "returning 2 files back to queue"));
    EXPECT_EQ(log_.CountContaining(peer_->LogPrefix() + "connection refused"), 2u);
    EXPECT_TRUE(peer_->GetDownloadTask()->IsArmed());
    EXPECT_EQ(peer_->GetDownloadTask()->GetReason(),
              "SyncPeer::ProcessDownloadQueue - has files to retry");
    ResetFolder();
  }
}

// An ordering whose comparator cannot be made.
class DownloadsCannotSort final : public DownloadQueueSorting {
 public:
  DownloadsCannotSort() : DownloadQueueSorting(Type::ByTime) {}
  Comparator GetQueueComparator() const override { return Comparator(); }
};

TEST_F(SyncPeerDownloadsTest, AQueueThatCannotBeSortedIsProcessedAsItIs) {
  MakeFolder();
  fake_->Share().downloadQueueSorting = std::make_shared<DownloadsCannotSort>();
  const std::vector<SyncFileEntry*> files = Files("f", 3);
  Torrent(files[1], false);
  Torrent(files[2]);
  Queue({files[2], files[1]});
  EXPECT_TRUE(peer_->ProcessDownloadQueue());
  EXPECT_TRUE(log_.Contains(peer_->LogPrefix() + "failed to sort download queue"));
  EXPECT_TRUE(peer_->IsDownloading(files[2]));
  // Without an ordering the refused file goes to the back.
  Queue({files[0]});
  Torrent(files[0], false);
  EXPECT_TRUE(peer_->ProcessDownloadQueue());
  EXPECT_EQ(QueueNames(*peer_), "f1 f0");
}

TEST_F(SyncPeerDownloadsTest, FilesTheRunCannotUseAreDroppedOrWait) {
  // While the folder is scanned, a file whose path another entry's torrent
  // holds has failed; else it waits.
  for (const bool scanning : {false, true}) {
    SCOPED_TRACE(scanning ? "scanning" : "not scanning");
    MakeFolder();
    transfer_.scanning = scanning;
    transfer_.failed.clear();
    const std::vector<SyncFileEntry*> files = Files("f", 4);
    // No piece of it on the peer: dropped. Queued twice: the second time it
    // downloads already, dropped. A torrent of another entry under the
    // path: as above. A torrent that cannot be made: dropped.
    availabilities_[peer_.get()]->pieces.erase(files[0]);
    auto other = std::make_shared<DownloadsTorrent>(files[2], BaseTorrentFile::kKindFile, true);
    other->SetEntryRef(files[3]);
    torrents_.AddTorrent(other);
    Torrent(files[1]);
    // The folder makes no torrent for a file with a disk operation pending.
    files[3]->SetPendingDiskOperation(true);
    Queue({files[0], files[1], files[1], files[2], files[3]});
    transfer_.canLoad = false;
    EXPECT_FALSE(peer_->ProcessDownloadQueue());
    EXPECT_EQ(peer_->GetDownloadTask()->GetReason(),
              "SyncPeer::ProcessDownloadQueue - transfer can't start new downloads");
    EXPECT_EQ(peer_->GetDownloadQueue().size(), 5u);
    transfer_.canLoad = true;
    EXPECT_TRUE(peer_->ProcessDownloadQueue());
    EXPECT_TRUE(peer_->IsDownloading(files[1]));
    EXPECT_EQ(peer_->CountDownloading(), 1u);
    EXPECT_EQ(QueueNames(*peer_), scanning ? "" : "f2");
    EXPECT_EQ(transfer_.failed,
              scanning ? std::vector<std::string>{"f2"} : std::vector<std::string>{});
    EXPECT_TRUE(log_.Contains(peer_->LogPrefix() + "Failed to init torrent for file "));
    EXPECT_TRUE(other->connected.empty());
    ResetFolder();
  }
}

TEST_F(SyncPeerDownloadsTest, QueuedEntriesRemovedFromTheTreeAreNeverRead) {
  MakeFolder({}, {{TransferSettings::kPeerMaxActiveDownloads, "10000"}});
  const std::vector<SyncFileEntry*> files = Files("f", 1000);
  Queue(files);
  ASSERT_EQ(peer_->GetDownloadQueue().size(), 1000u);
  for (SyncFileEntry* entry : files) {
    availabilities_[peer_.get()]->pieces.erase(entry);
    fake_->Controller().GetTree().RemoveEntry(entry);
  }
  const size_t before = torrents_.GetLoadedTorrentCount();
  EXPECT_TRUE(peer_->ProcessDownloadQueue());
  EXPECT_TRUE(peer_->GetDownloadQueue().empty());
  EXPECT_EQ(peer_->CountDownloading(), 0u);
  EXPECT_EQ(torrents_.GetLoadedTorrentCount(), before);
  EXPECT_FALSE(log_.Contains("Going to connect for file"));
}

TEST_F(SyncPeerDownloadsTest, AFileThatFailedThreeTimesWaitsForItsFailureToExpire) {
  FakeMonotonicSeconds clock;
  UpdateCachedClocks();
  MakeFolder();
  const std::vector<SyncFileEntry*> files = Files("f", 3);
  const auto blocked = Torrent(files[0]);
  const auto twice = Torrent(files[1]);
  Torrent(files[2], false);
  peer_->RecordFailure(files[0], 3, clock.Now());
  peer_->RecordFailure(files[1], 2, clock.Now());
  Queue({files[0], files[1], files[2]});
  EXPECT_TRUE(peer_->ProcessDownloadQueue());
  EXPECT_FALSE(peer_->IsDownloading(files[0]));
  EXPECT_TRUE(peer_->IsDownloading(files[1]));
  // The refused file is back in the queue: nothing expires meanwhile.
  ASSERT_EQ(QueueNames(*peer_), "f2");
  clock.Advance(60);
  UpdateCachedClocks();
  EXPECT_FALSE(peer_->ExpireFailedDownloads());
  EXPECT_EQ(peer_->CountFailures(), 2u);

  peer_->StopDownloadTasks();
  peer_->StartDownloadTasks();
  peer_->RecordFailure(files[0], 3, clock.Now() - 59);
  EXPECT_FALSE(peer_->ExpireFailedDownloads());
  EXPECT_TRUE(blocked->connected.empty());
  clock.Advance(1);
  UpdateCachedClocks();
  EXPECT_TRUE(peer_->ExpireFailedDownloads());
  EXPECT_EQ(peer_->CountFailures(), 0u);
  // Asked for again at once.
  EXPECT_TRUE(peer_->IsDownloading(files[0]));
  EXPECT_EQ(blocked->connected.size(), 1u);
  EXPECT_EQ(twice->connected.size(), 1u);
}

// A torrent's lost connection: other codes count towards blocking the
// file; the peer's not having or not serving the file corrects its
// availability instead; a better tunnel re-asks at once.
TEST_F(SyncPeerDownloadsTest, TorrentReportsCountFailuresOrCorrectTheAvailability) {
  MakeFolder();
  const std::vector<SyncFileEntry*> files = Files("f", 4);
  DownloadsAvailability* availability = availabilities_[peer_.get()];
  struct Row {
    size_t file;
    SYNC_ERROR code;
    uint32_t failures;  // the file's count afterwards
    const char* call;   // the availability's change, if any
    const char* line;
  };
  const Row rows[] = {
      {0, SE_NET_STREAM_ERROR, 1, nullptr, nullptr},
      {0, SE_NET_STREAM_ERROR, 2, nullptr, nullptr},
      {0, SE_NET_STREAM_ERROR, 3, nullptr, "f0\" due unexpected payload size"},
      {1, SE_TORRENT_FILE_NOT_FOUND, 0, "have f1 0", "reset availability for file"},
      {2, SE_TORRENT_FILE_CANT_SEED, 0, "seedable f2 0", "set cant seed for file"},
      {3, SE_NET_GOT_BETTER_TUNNEL, 0, nullptr, nullptr},
      {3, SE_NO_ERROR, 0, nullptr, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.file) + " " + SyncErrorToName(row.code));
    availability->calls.clear();
    log_.Clear();
    auto torrent = Torrent(files[row.file]);
    peer_->OnTorrentConnectionChanged(torrent.get(), true, row.code, "unexpected payload size");
    const SyncPeer::FailedDownload* failed = peer_->GetFailedDownload(files[row.file]);
    EXPECT_EQ(failed != nullptr ? failed->count : 0u, row.failures);
    EXPECT_EQ(availability->calls,
              row.call != nullptr ? std::vector<std::string>{row.call} : std::vector<std::string>{});
    if (row.line != nullptr) {
      EXPECT_TRUE(log_.Contains(row.line)) << testing::PrintToString(log_.Lines());
    }
    EXPECT_EQ(log_.Contains("Blocked downloading file"), row.failures == 3);
  }
  EXPECT_TRUE(peer_->IsDownloadBlocked(files[0]));
  EXPECT_FALSE(peer_->IsDownloadBlocked(files[1]));
  // A fourth failure keeps the block and moves its time.
  const int64_t before = peer_->GetFailedDownload(files[0])->lastFailure;
  CoreClock::seconds.fetch_add(5);
  peer_->MarkDownloadFailed(files[0], "again");
  EXPECT_EQ(peer_->GetFailedDownload(files[0])->count, 4u);
  EXPECT_EQ(peer_->GetFailedDownload(files[0])->lastFailure, before + 5);
}

// SE_TORRENT_INIT_ERROR also answers a passing state of the peer's (its
// torrent of the file still reading it, or on its way out): the file is
// asked for again a second or two later, kRefusalRetries times in a row,
// and only then does the refusal count as before (a failure of the file
// here). A direct torrent closes its connection without an error once the
// payload is in and reports the refusal the payload held after it: that
// close is no answer and keeps the run. The file arriving, or a new version
// of it, ends the run.
TEST_F(SyncPeerDownloadsTest, AFileRefusedForAMomentIsAskedForAgainWithinSeconds) {
  FakeMonotonicSeconds clock;
  UpdateCachedClocks();
  MakeFolder();
  DownloadsAvailability* availability = availabilities_[peer_.get()];
  const auto retryAfter = [&](int64_t seconds) {
    clock.Advance(seconds);
    UpdateCachedClocks();
    return peer_->RetryRefusedDownloads();
  };
  for (const bool closedFirst : {false, true}) {
    SCOPED_TRACE(closedFirst ? "closed, then refused" : "refused");
    SyncFileEntry* file = Files(closedFirst ? "c" : "r", 1)[0];
    const std::shared_ptr<DownloadsTorrent> torrent = Torrent(file);
    const auto connect = [&] {
      Queue({file});
      ASSERT_TRUE(peer_->ProcessDownloadQueue());
      ASSERT_TRUE(peer_->IsDownloading(file));
    };
    const auto refuse = [&] {
      if (closedFirst) {
        peer_->OnTorrentConnectionChanged(torrent.get(), true, SE_NO_ERROR, "all data received");
      }
      peer_->OnTorrentConnectionChanged(torrent.get(), true, SE_TORRENT_INIT_ERROR, "refused");
    };
    connect();
    for (uint32_t refusal = 1; refusal <= SyncPeer::kRefusalRetries; ++refusal) {
      SCOPED_TRACE(refusal);
      refuse();
      EXPECT_FALSE(peer_->IsDownloading(file));
      EXPECT_EQ(peer_->CountRefusals(file), refusal);
      EXPECT_EQ(peer_->GetFailedDownload(file), nullptr);
      EXPECT_TRUE(availability->calls.empty());
      // (The previous shape's failure may have armed it already.)
      EXPECT_TRUE(closedFirst || peer_->GetExpireFailedTask() == nullptr ||
                  !peer_->GetExpireFailedTask()->IsArmed());
      // Not within the second of the refusal; at the next.
      EXPECT_FALSE(retryAfter(0));
      EXPECT_FALSE(peer_->IsDownloading(file));
      EXPECT_TRUE(retryAfter(1));
      EXPECT_TRUE(peer_->IsDownloading(file));
      EXPECT_EQ(torrent->connected.size(), refusal + 1);
    }
    refuse();
    EXPECT_EQ(peer_->CountRefusals(file), 0u);
    ASSERT_NE(peer_->GetFailedDownload(file), nullptr);
    EXPECT_EQ(peer_->GetFailedDownload(file)->count, 1u);
    EXPECT_TRUE(retryAfter(5));
    EXPECT_FALSE(peer_->IsDownloading(file));

    // Arrived in between, the next refusal is the first of a new run.
    peer_->FailedDownloads().clear();
    connect();
    refuse();
    EXPECT_TRUE(retryAfter(1));
    ASSERT_TRUE(peer_->IsDownloading(file));
    peer_->OnTorrentConnectionChanged(torrent.get(), true, SE_NO_ERROR, "done");
    EXPECT_EQ(peer_->CountRefusals(file), 1u);
    file->SetHavePieces(1);
    ASSERT_TRUE(file->ExistsOnDisk(false));
    retryAfter(1);
    EXPECT_EQ(peer_->CountRefusals(file), 0u);
    file->SetHavePieces(0);
    connect();
    refuse();
    EXPECT_EQ(peer_->CountRefusals(file), 1u);

    // Arrived with no retry pass after it to see it on disk: the next
    // version's refusals are a run of their own, each asked again.
    EXPECT_TRUE(retryAfter(1));
    ASSERT_TRUE(peer_->IsDownloading(file));
    peer_->OnTorrentConnectionChanged(torrent.get(), true, SE_NO_ERROR, "done");
    file->SetMTime(file->GetMTime() + 1);
    connect();
    for (uint32_t refusal = 1; refusal <= SyncPeer::kRefusalRetries; ++refusal) {
      SCOPED_TRACE(refusal);
      refuse();
      EXPECT_EQ(peer_->CountRefusals(file), refusal);
      EXPECT_EQ(peer_->GetFailedDownload(file), nullptr);
      EXPECT_TRUE(retryAfter(1));
      EXPECT_TRUE(peer_->IsDownloading(file));
    }
  }
}

// A download whose outgoing connection a better tunnel replaced connects
// its torrent again in the same report, not at the tree walk's next turn
// (at most one a second); a lost connection of another kind waits for the
// queue or the walk as before.
TEST_F(SyncPeerDownloadsTest, ABetterTunnelConnectsTheCutOffDownloadAgainAtOnce) {
  struct Row {
    SYNC_ERROR code;
    bool connectedAgain;
  };
  const Row rows[] = {{SE_NET_GOT_BETTER_TUNNEL, true}, {SE_NO_ERROR, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(SyncErrorToName(row.code));
    MakeFolder();
    SyncFileEntry* file = Files("t", 1)[0];
    const std::shared_ptr<DownloadsTorrent> torrent = Torrent(file);
    Queue({file});
    EXPECT_TRUE(peer_->ProcessDownloadQueue());
    ASSERT_TRUE(peer_->IsDownloading(file));
    ASSERT_EQ(torrent->connected.size(), 1u);

    peer_->OnTorrentConnectionChanged(torrent.get(), true, row.code, "switching tunnels");
    EXPECT_EQ(peer_->IsDownloading(file), row.connectedAgain);
    EXPECT_EQ(torrent->connected.size(), row.connectedAgain ? 2u : 1u);
    EXPECT_EQ(peer_->GetFailedDownload(file), nullptr);
    ResetFolder();
  }
}

// The news of a torrent's connection goes through the folder's transfer:
// a loss to a socket error is counted there, and every report reaches the
// peer, whose count of the file's failures grows.
TEST_F(SyncPeerDownloadsTest, TheTransferCountsSocketFailuresAndPassesTheNewsToThePeer) {
  MakeFolder();
  fake_->Controller().SetListener(&transfer_);
  SyncFileEntry* file = Files("s", 1)[0];
  struct Row {
    bool socketFailure;
    uint64_t counted;
  };
  const Row rows[] = {{true, 1}, {false, 1}, {true, 2}};
  uint32_t reports = 0;
  for (const Row& row : rows) {
    auto torrent = std::make_shared<FakeTorrent>(file->GetFullPath(), BaseTorrentFile::kKindFile,
                                                 BaseTorrentFile::DOWNLOAD, fake_->Shared());
    torrent->SetEntryRef(file);
    SyncPeerDisconnectThreadMessage(torrent.get(), peer_, true, SE_NET_STREAM_ERROR, "lost",
                                    row.socketFailure)
        .Run();
    ++reports;
    EXPECT_EQ(transfer_.GetSocketFailureCount(), row.counted);
    const SyncPeer::FailedDownload* failed = peer_->GetFailedDownload(file);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->count, reports);
  }
  fake_->Controller().SetListener(nullptr);
}

TEST_F(SyncPeerDownloadsTest, ClusterMembersQueueNothingThatIsMissingHere) {
  MakeFolder();
  const std::vector<SyncFileEntry*> files = Files("f", 2);
  // A plain peer of a member's type outside a cluster: refused, not fatal.
  std::shared_ptr<DownloadsPeer> member = MakePeer(2, SyncPeer::kLeader);
  EXPECT_FALSE(member->QueueDownload(files[0], true));
  EXPECT_TRUE(member->GetDownloadQueue().empty());
  EXPECT_TRUE(log_.Contains(member->LogPrefix() + "QueueDownload: not queued on cluster member"));
  // In a cluster of equals it is a peer like any other.
  transfer_.clusterKind = 2;
  EXPECT_FALSE(member->QueueDownload(files[0], false));
  EXPECT_EQ(member->GetDownloadQueue().size(), 1u);

  // The leader of a cluster with leader and followers never queues.
  transfer_.clusterKind = 1;
  std::shared_ptr<SyncPeer> leader = SyncPeer::Create(
      fake_->Controller().settings, DownloadsPeerId(3), &transfer_, SyncPeer::kLeader, nullptr);
  peers_.push_back(leader);
  ASSERT_NE(dynamic_cast<ClusterLeaderPeer*>(leader.get()), nullptr);
  auto availability = std::make_unique<DownloadsAvailability>(fake_->Shared()->GetSharePtr());
  availability->pieces[files[1]] = 1;
  leader->SetAvailability(std::move(availability));
  leader->SetAddress(SockAddr::FromIPv4(0x08080809, 4000), TRANSPORT::TCP, PeerVersion(0x04010001),
                     ByteVector(), SyncPeer::kLeader);
  ASSERT_TRUE(leader->AreDownloadTasksRunning());
  leader->OnFileWantsDownload(files[1], true);
  EXPECT_TRUE(leader->GetDownloadQueue().empty());
}

TEST_F(SyncPeerDownloadsTest, AFollowerFolderStartsNoDownloadTasks) {
  FakeFilesController::Options options;
  options.clusterRole = SyncFilesController::kClusterFollowerRole;
  MakeFolder(options);
  EXPECT_TRUE(peer_->IsOnline());
  EXPECT_FALSE(peer_->AreDownloadTasksRunning());
  peer_->TryStartDownloadTasks();
  EXPECT_FALSE(peer_->AreDownloadTasksRunning());
}

TEST_F(SyncPeerDownloadsTest, PriorityPeersAreAskedFirstAndTakeOverDownloads) {
  MakeFolder({}, {{TransferSettings::kPriorityFilesFinderQueueSize, "1"}});
  std::shared_ptr<DownloadsPeer> other = MakePeer(2, SyncPeer::kStoredPeer);
  const std::vector<SyncFileEntry*> files = Files("f", 3);
  transfer_.priorityPeers = {other};
  peer_->GetFindToDownloadTask()->Cancel();
  peer_->OnFileWantsDownload(files[0], true);
  EXPECT_TRUE(peer_->GetDownloadQueue().empty());
  EXPECT_EQ(peer_->GetPriorityFilesFinder().GetQueueSize(), 1u);
  // The finder is full: the scan comes back to the file later.
  peer_->OnFileWantsDownload(files[1], true);
  EXPECT_EQ(peer_->GetFindToDownloadTask()->GetReason(),
            "OnFileWantsDownload - priority files finder queue full");
  EXPECT_TRUE(peer_->GetDownloadQueue().empty());

  // The non-priority peer downloads the file by a piece-wise torrent and
  // another by a direct one; the priority peer reports both.
  const auto swarm = Torrent(files[0]);
  const auto direct = Torrent(files[2], true, BaseTorrentFile::kKindDirectV3);
  transfer_.priorityPeers.clear();
  Queue({files[0], files[2]});
  ASSERT_TRUE(peer_->ProcessDownloadQueue());
  ASSERT_TRUE(peer_->IsDownloading(files[0]));
  transfer_.nonPriorityPeers = {peer_};
  other->OnFileFoundOnPriorityPeer(files[0], other->GetPeerID());
  ASSERT_EQ(swarm->stops.size(), 1u);
  EXPECT_EQ(swarm->StopLines()[0], peer_->GetPeerID().ToBase32() + ": stop downloading file " +
                                 files[0]->GetFullPath() + " from non priority peer " +
                                 peer_->GetPeerID().ToBase32());
  EXPECT_EQ(QueueNames(*other), "f0");
  other->OnFileFoundOnPriorityPeer(files[2], peer_->GetPeerID());
  EXPECT_TRUE(direct->stops.empty());
  EXPECT_TRUE(log_.Contains("StopDownloading: ignore file " + files[2]->GetFullPath() +
                            " because torrent type = 2"));
  // Found on another priority peer: not queued here.
  EXPECT_EQ(QueueNames(*other), "f0");
  EXPECT_FALSE(peer_->StopDownloading(nullptr, peer_, "r"));
  EXPECT_TRUE(log_.Contains(peer_->LogPrefix() + "StopDownloading: file entry is null"));
  EXPECT_FALSE(peer_->StopDownloading(files[1], peer_, "r"));
  EXPECT_TRUE(log_.Contains(peer_->LogPrefix() + "StopDownloading: torrent not found by file " +
                            files[1]->GetFullPath()));
  // Missing on every priority peer: this peer may have it.
  other->OnFileMissingOnPriorityPeers(files[1], {peer_});
  EXPECT_EQ(QueueNames(*other), "f0 f1");
}

struct PriorityPassCase {
  const char* front;
  bool postponed;
  size_t stopped;
};

TEST_F(SyncPeerDownloadsTest, AFileNameOrderingStopsLowerDownloadsOrWaitsForHigherOnes) {
  const PriorityPassCase cases[] = {
      // A more important file waits: the lower download is stopped.
      {"top", false, 1},
      // The running download is the more important one.
      {"low", true, 0},
  };
  for (const PriorityPassCase& c : cases) {
    SCOPED_TRACE(c.front);
    MakeFolder();
    const std::vector<SyncFileEntry*> mid = Files("mid", 1);
    const auto running = Torrent(mid[0]);
    Queue(mid);
    ASSERT_TRUE(peer_->ProcessDownloadQueue());
    ASSERT_TRUE(peer_->IsDownloading(mid[0]));
    fake_->Share().downloadQueueSorting =
        std::make_shared<DownloadQueueSortingByFilename>("9 /top/\n5 /mid/\n1 /low/");
    const std::vector<SyncFileEntry*> front = Files(c.front, 1);
    const auto waiting = Torrent(front[0]);
    Queue(front);
    log_.Clear();
    EXPECT_TRUE(peer_->ProcessDownloadQueue());
    EXPECT_EQ(running->stops.size(), c.stopped);
    EXPECT_EQ(log_.Contains(peer_->LogPrefix() + "download queue processing will be postponed "
                                                 "because not all priority files have been "
                                                 "downloaded"),
              c.postponed);
    EXPECT_EQ(log_.Contains(peer_->LogPrefix() + "high priority file " + mid[0]->GetFullPath() +
                            " is being downloaded"),
              c.postponed);
    EXPECT_EQ(log_.Contains(peer_->LogPrefix() + "stopped 1 lower priority downloads"),
              c.stopped == 1);
    EXPECT_EQ(waiting->connected.size(), c.postponed ? 0u : 1u);
    ResetFolder();
  }
}

// What the peer is not known to have: asked for in partial mode unless its
// answer is known already, and never queued.
TEST_F(SyncPeerDownloadsTest, FilesThePeerIsNotKnownToHaveAreAskedFor) {
  MakeFolder({}, {{TransferSettings::kPeerResolveQueueSize, "1"}});
  peer_->StopDownloadTasks();
  auto scripted = std::make_unique<ScriptedPartialAvailability>(fake_->Shared()->GetSharePtr(),
                                                                peer_->GetPeerID());
  ScriptedPartialAvailability* partial = scripted.get();
  availabilities_.erase(peer_.get());
  peer_->SetAvailability(std::move(scripted));
  peer_->StartDownloadTasks();
  ASSERT_NE(peer_->GetMergeTask(), nullptr);
  const std::vector<SyncFileEntry*> files = Files("f", 3);

  peer_->OnFileWantsDownload(files[0], true);
  ASSERT_EQ(peer_->GetResolveQueue().size(), 1u);
  EXPECT_EQ(peer_->GetResolveQueue().front().Get(), files[0]);
  EXPECT_EQ(peer_->GetMergeTask()->GetReason(), "ScheduleAvailabilityMerge");
  // The resolve ring is full: the scan comes back to it.
  peer_->GetFindToDownloadTask()->Cancel();
  peer_->OnFileWantsDownload(files[1], true);
  EXPECT_EQ(peer_->GetResolveQueue().size(), 1u);
  EXPECT_EQ(peer_->GetFindToDownloadTask()->GetReason(),
            "OnFileWantsDownload - resolve queue full");
  // Resolved as having nothing: the known answers are let expire.
  partial->resolved = true;
  peer_->OnFileWantsDownload(files[2], true);
  EXPECT_EQ(peer_->GetResolveQueue().size(), 1u);
  EXPECT_TRUE(peer_->GetExpireAvailabilityTask()->IsArmed());
  EXPECT_EQ(peer_->GetExpireAvailabilityTask()->GetReason(),
            "SyncPeer::OnFileWantsDownload - file with no down diff");
  EXPECT_TRUE(peer_->GetDownloadQueue().empty());
  peer_->GetFindToDownloadTask()->Cancel();
  peer_->OnFileWantsDownload(nullptr, true);
  EXPECT_EQ(peer_->GetFindToDownloadTask()->GetReason(), "OnFileWantsDownload - null fe");
}

TEST_F(SyncPeerDownloadsTest, TheScanQueuesMissingFilesAndSleepsAtAFifthOfTheQueue) {
  MakeFolder({}, {{TransferSettings::kPeerDownloadQueueSize, "10"}});
  const std::vector<SyncFileEntry*> files = Files("f", 8);
  for (SyncFileEntry* entry : files) Torrent(entry);
  // On disk, and one the peer does not have: neither is downloaded.
  SyncFileEntry* present = fake_->AddFile("present", 1024, 5, 'p', true);
  availabilities_[peer_.get()]->pieces[present] = 1;
  SyncFileEntry* unknown = fake_->AddFile("unknown", 1024, 5, 'u', false);
  // The runs the scan starts cannot load torrents: the queue fills.
  transfer_.canLoad = false;
  SyncPeer::ScanTask* scan = peer_->GetFindToDownloadTask();
  scan->OnRunRequest();
  while (scan->Poll()) {
  }
  // Three queued is more than a fifth of ten.
  EXPECT_TRUE(scan->IsSleeping());
  EXPECT_EQ(peer_->GetDownloadQueue().size(), 3u);

  // The download task's next run drains the queue and wakes the scan.
  transfer_.canLoad = true;
  EXPECT_TRUE(peer_->ProcessDownloadQueue());
  EXPECT_EQ(peer_->CountDownloading(), 3u);
  EXPECT_FALSE(scan->IsSleeping());
  while (scan->Poll()) {
  }
  EXPECT_FALSE(scan->IsRunning());
  EXPECT_EQ(peer_->CountDownloading(), 8u);
  EXPECT_TRUE(peer_->GetDownloadQueue().empty());
  EXPECT_FALSE(peer_->IsDownloading(present));
  EXPECT_FALSE(peer_->IsDownloading(unknown));
}

}  // namespace

// An agent keeps a peer it lost for days, and a new peer that comes and goes
// (a fresh install, a re-created storage) is another: what each one's rings
// hold must go with the peer, not stay for as long as its record. Peers back
// online get their rooms again and queue as before.
TEST_F(SyncPeerDownloadsTest, PeersThatWentAwayKeepNoRoomInTheirQueues) {
  MakeFolder();
  for (uint8_t id = 2; id <= 12; ++id) MakePeer(id, SyncPeer::kStoredPeer);
  const std::vector<SyncFileEntry*> files = Files("f", 3);
  using Ring = const SyncPeer::EntryRing& (SyncPeer::*)() const;
  const std::vector<std::pair<const char*, Ring>> rings = {
      {"download", &SyncPeer::GetDownloadQueue},
      {"resolve", &SyncPeer::GetResolveQueue},
      {"notify", &SyncPeer::GetNotifyQueue},
  };
  const auto room = [&](const SyncPeer& peer) {
    size_t slots = 0;
    for (const auto& [name, ring] : rings) slots += (peer.*ring)().capacity();
    return slots;
  };
  const size_t perPeer = room(*peers_.front());
  ASSERT_GT(perPeer, 0u);
  for (const auto& [name, ring] : rings) {
    SCOPED_TRACE(name);
    EXPECT_GT(((*peers_.front()).*ring)().capacity(), 0u);
  }
  for (const std::shared_ptr<SyncPeer>& peer : peers_) {
    peer->QueueDownload(files[0], false);
    EXPECT_EQ(QueueNames(*peer), "f0");
    peer->OnAddressLost();
    EXPECT_FALSE(peer->AreDownloadTasksRunning());
  }
  size_t kept = 0;
  for (const std::shared_ptr<SyncPeer>& peer : peers_) kept += room(*peer);
  EXPECT_EQ(kept, 0u) << "slots of " << peers_.size() << " peers away, " << perPeer << " a peer";
  // One comes back: its rooms and its queue as before it left.
  peer_->SetAddress(SockAddr::FromIPv4(0x08080808, 4001), TRANSPORT::TCP, PeerVersion(0x04010001),
                    ByteVector(), SyncPeer::kStoredPeer);
  ASSERT_TRUE(peer_->AreDownloadTasksRunning());
  EXPECT_EQ(room(*peer_), perPeer);
  peer_->QueueDownload(files[1], false);
  EXPECT_EQ(QueueNames(*peer_), "f1");
}
