// Entry torrents: which entries may have a torrent and in what order the
// refusals come, which torrent a peer is connected to, the repair of missing
// metadata, bad-signature reports, the state carried to an entry's newer
// copy, the stream switch and what a finished download does.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/FolderKey.h"
#include "core/SettingsRecords.h"
#include "core/SyncError.h"
#include "core/SyncSecret.h"
#include "core/TransferSettings.h"
#include "core/TransferSettingsValue.h"
#include "fs/FSEvent.h"
#include "fs/FSProbes.h"
#include "fs/ScanContext.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileInfo.h"
#include "fs/SyncFilesController.h"
#include "fs/posix/FSBridgeImpl.h"
#include "support/FakeFilesController.h"
#include "support/FakeMonotonicSeconds.h"
#include "support/FakeTorrent.h"
#include "support/LogCapture.h"
#include "torrent/BaseTorrentFile.h"
#include "torrent/FileStorage.h"
#include "torrent/TorrentController.h"
#include "torrent/TorrentFile.h"
#include "torrent/TorrentLoginRequisites.h"
#include "util/BencEntity.h"
#include "util/Bencoding.h"

namespace {

constexpr int64_t kMTime = 1700000000;
constexpr uint32_t kPeerVersion = (3u << 24) | (1u << 16);
const std::string kTorrentsTag = "FC[FAKE:0001]: ";

// A torrent of the torrent layer as the controller sees it.
std::shared_ptr<FakeTorrent> MakeFake(const std::shared_ptr<SyncFilesController>& owner,
                                      std::string path, int32_t kind, int32_t state) {
  return std::make_shared<FakeTorrent>(std::move(path), kind, state, owner);
}

// Local files under a storage whose largest part (or range write) is
// limited, and whose parts are multiples of a granularity.
class PartLimitsBridge final : public FSBridgeImpl {
 public:
  PartLimitsBridge(int64_t largest, int64_t granularity)
      : largest_(largest), granularity_(granularity) {}
  int64_t GetMaxPartSize() const override { return largest_; }
  int64_t GetPartGranularity() const override { return granularity_; }

 private:
  int64_t largest_;
  int64_t granularity_;
};

class TorrentsTest : public testing::Test {
 protected:
  explicit TorrentsTest(FakeFilesController::Options options = {}) : fake_(options) {
    fake_.Install();
    Controller().torrentController = &torrents_;
    CoreSettings().max_active_uploads.store(kMaxUploads);
    // New event ids (a re-signed entry's otime) come from the wall clock.
    CoreClock::wallTime.store(kMTime);
  }
  ~TorrentsTest() override {
    // The folder never runs its jobs: it drops them, and with them the
    // references a metadata load holds on its torrent.
    Controller().Stop();
    CoreSettings().max_active_uploads.store(savedMaxUploads_);
    CoreClock::wallTime.store(savedWallTime_);
  }

  SyncFilesController& Controller() { return fake_.Controller(); }

  // Lines of the log after the folder's tag, then forgotten.
  std::vector<std::string> TakeLines() {
    std::vector<std::string> lines;
    for (const std::string& line : log_.Lines()) {
      const size_t at = line.find(kTorrentsTag);
      if (at != std::string::npos) lines.push_back(line.substr(at + kTorrentsTag.size()));
    }
    log_.Clear();
    return lines;
  }
  std::string Quoted(const SyncFileEntry* entry) { return "\"" + entry->GetFullPath() + "\""; }
  TorrentLoginRequisites RequisitesOf(const SyncFileEntry* entry) {
    return TorrentLoginRequisites(*entry, kPeerVersion, fake_.Share());
  }

  static constexpr int32_t kMaxUploads = 2;
  const int32_t savedMaxUploads_ = CoreSettings().max_active_uploads.load();
  const int64_t savedWallTime_ = CoreClock::wallTime.load();
  ScopedCoreLock coreLock_;
  LogCapture log_{0xFFFFFFFFu};
  TorrentController torrents_;
  FakeFilesController fake_;
};

TEST_F(TorrentsTest, RefusalsComeInTheirOrderWithTheirCodes) {
  struct Case {
    const char* name;
    void (*prepare)(SyncFileEntry*);
    SYNC_ERROR code;
    const char* why;
  };
  const Case cases[] = {
      {"deleted", [](SyncFileEntry* e) { e->SetState(SyncFileEntry::kStateDeleted); },
       SE_TORRENT_FILE_NOT_FOUND, "file should not exists"},
      // Ignored and unselected: the first refusal named wins.
      {"ignored",
       [](SyncFileEntry* e) {
         e->SetIgnored(true);
         e->SetSelectedForDownload(false);
       },
       SE_TORRENT_FILE_NOT_FOUND, "file is in ignore list"},
      {"unselected", [](SyncFileEntry* e) { e->SetSelectedForDownload(false); },
       SE_TORRENT_FILE_NOT_FOUND, "file is not selected for download"},
      {"fs error",
       [](SyncFileEntry* e) {
         e->SetPendingDiskOperation(true);
         e->SetForceUpdate(true);
       },
       SE_TORRENT_FILE_CANT_SEED, "has fs error"},
      {"reindex", [](SyncFileEntry* e) { e->SetForceUpdate(true); }, SE_TORRENT_FILE_CANT_SEED,
       "file is about to be re-indexed"},
      {"event", [](SyncFileEntry* e) { e->SetFlag(2, SyncFileEntry::kPendingFSEvent, true); },
       SE_TORRENT_FILE_CANT_SEED, "file is pending FS event"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncFileEntry* file = fake_.AddFile("f" + std::to_string(index++) + ".bin", 100, kMTime);
    c.prepare(file);
    TakeLines();
    const auto [code, entry] = Controller().GetTorrentForPeerByPath(
        file->GetRelativePath(), RequisitesOf(file), BaseTorrentFile::kKindFile, kPeerVersion);
    EXPECT_EQ(entry, file);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(TakeLines(), std::vector<std::string>{"skipping load torrent for file " +
                                                    Quoted(file) + " - " + c.why});
    EXPECT_TRUE(torrents_.GetLoadedTorrents().empty());
  }

  SyncFileEntry* folder = fake_.AddFolder("dir");
  EXPECT_EQ(Controller().CanLoadTorrent(folder, nullptr), SE_TORRENT_FILE_NOT_FOUND);
  EXPECT_EQ(TakeLines(),
            std::vector<std::string>{"skipping load torrent for file " + Quoted(folder) +
                                     " - file type can't be downloaded"});
  // A path the tree does not hold: no entry and no code.
  const auto missing =
      Controller().GetTorrentForPeerByPath("none.bin", TorrentLoginRequisites(), 0, kPeerVersion);
  EXPECT_EQ(missing.first, SE_NO_ERROR);
  EXPECT_EQ(missing.second, nullptr);
}

TEST_F(TorrentsTest, NoTorrentWhileTheFolderCannotTakeOne) {
  SyncFileEntry* file = fake_.AddFile("a.bin", 100, kMTime);
  TakeLines();
  Controller().pendingStrategyChanges = 1;
  EXPECT_EQ(Controller().CanLoadTorrent(file, nullptr), SE_TORRENT_INIT_ERROR);
  Controller().pendingStrategyChanges = 0;
  fake_.Share().clusterRole = 5;
  EXPECT_EQ(Controller().LoadTorrentForEntry(file, 3).code, SE_TORRENT_INIT_ERROR);
  fake_.Share().clusterRole = 0;
  EXPECT_TRUE(TakeLines().empty()) << "these refusals are silent";
  EXPECT_EQ(Controller().CanLoadTorrent(file, nullptr), SE_NO_ERROR);

  // Uploads are bounded over the whole agent; a download is not one.
  for (int i = 0; i < kMaxUploads; ++i) {
    torrents_.AddTorrent(
        MakeFake(nullptr, "/elsewhere/" + std::to_string(i), 3, BaseTorrentFile::SEED));
  }
  EXPECT_EQ(Controller().CanLoadTorrent(file, nullptr), SE_TORRENT_INIT_ERROR);
  EXPECT_EQ(TakeLines(), std::vector<std::string>{"skipping load torrent for file " + Quoted(file) +
                                                  " - max number of uploads reached (2/2)"});
  SyncFileEntry* download = fake_.AddFile("b.bin", 100, kMTime, 'b', false);
  EXPECT_EQ(Controller().CanLoadTorrent(download, nullptr), SE_NO_ERROR);
}

TEST_F(TorrentsTest, PeersOfAPartlyDownloadedFileGetThePieceWiseTorrentOnly) {
  SyncFileEntry* file = fake_.AddFile("part.bin", 100000, kMTime, 'p', false);
  TakeLines();
  const auto direct = Controller().GetTorrentForPeer(file, RequisitesOf(file),
                                                     BaseTorrentFile::kKindDirect, kPeerVersion);
  EXPECT_EQ(direct.code, SE_TORRENT_INIT_ERROR);
  EXPECT_EQ(direct.torrent, nullptr);
  EXPECT_EQ(TakeLines(),
            std::vector<std::string>{"won't load direct torrent for file \"" + file->GetFullPath() +
                                     "\", does not exist locally"});

  const auto wrong = Controller().GetTorrentForPeer(
      file, TorrentLoginRequisites(ByteVector("x", 1)), BaseTorrentFile::kKindFile, kPeerVersion);
  EXPECT_EQ(wrong.code, SE_TORRENT_FILE_NOT_FOUND);
  EXPECT_EQ(TakeLines(),
            std::vector<std::string>{"won't load torrent for file \"" + file->GetFullPath() +
                                     "\", wrong login requisites"});

  const auto loaded = Controller().GetTorrentForPeer(file, RequisitesOf(file),
                                                     BaseTorrentFile::kKindFile, kPeerVersion);
  ASSERT_EQ(loaded.code, SE_NO_ERROR);
  ASSERT_NE(loaded.torrent, nullptr);
  EXPECT_EQ(loaded.torrent->GetType(), BaseTorrentFile::kKindFile);
  EXPECT_EQ(loaded.torrent->GetName(), file->GetFullPath());
  // The piece-wise torrent is laid out for the entry and downloads into its
  // download file.
  const auto* engine = dynamic_cast<const TorrentFile*>(loaded.torrent.get());
  ASSERT_NE(engine, nullptr);
  EXPECT_GT(engine->GetPieceCount(), 0u);
  EXPECT_EQ(engine->GetFileSize(), file->GetSize());
  // It first loads the metadata the folder keeps for the file's hash, with
  // a job of the folder's started at once (its recheck of the disk follows).
  EXPECT_EQ(engine->GetState(), TorrentFile::LOAD);
  EXPECT_EQ(fake_.CountJobs("LoadMetadataJob"), 0u);
  EXPECT_EQ(engine->GetFileStorage()->GetPath(kSuffixFile),
            file->GetDownloadPath(Controller().GetShare()));
  EXPECT_TRUE(file->HasFlag(1, SyncFileEntry::kTriedToDownload));
  ASSERT_EQ(torrents_.GetLoadedTorrents().size(), 1u);

  // The next peer joins the loaded torrent.
  const auto joined = Controller().GetTorrentForPeer(file, RequisitesOf(file),
                                                     BaseTorrentFile::kKindFile, kPeerVersion);
  EXPECT_EQ(joined.code, SE_NO_ERROR);
  EXPECT_EQ(joined.torrent, loaded.torrent);
  EXPECT_EQ(torrents_.GetLoadedTorrents().size(), 1u);

  // A file changed here that is not to be propagated, and a read-write
  // folder that is not a continuous transfer: their incomplete files are not
  // offered either.
  SyncFileEntry* other = fake_.AddFile("other.bin", 100000, kMTime, 'o', false);
  other->SetFlag(1, SyncFileEntry::kIgnoredModified, true);
  TakeLines();
  EXPECT_EQ(Controller().GetTorrentForPeer(other, RequisitesOf(other), 3, kPeerVersion).code,
            SE_TORRENT_FILE_NOT_FOUND);
  EXPECT_EQ(TakeLines(), std::vector<std::string>{"won't load torrent for file \"" +
                                                  other->GetFullPath() + "\", ignored modified"});
  other->SetFlag(1, SyncFileEntry::kIgnoredModified, false);
  Controller().SetContinuousFileTransfer(false);
  EXPECT_EQ(Controller().GetTorrentForPeer(other, RequisitesOf(other), 3, kPeerVersion).code,
            SE_TORRENT_INIT_ERROR);
  EXPECT_EQ(TakeLines(),
            std::vector<std::string>{"won't load torrent for file \"" + other->GetFullPath() +
                                     "\", file does not exist locally (nc source)"});
  Controller().SetContinuousFileTransfer(true);

  // Without seeding of incomplete files nothing is offered.
  fake_.Set(TransferSettings::kSeedPartiallyCompletedFiles, "false");
  TakeLines();
  EXPECT_EQ(
      Controller()
          .GetTorrentForPeer(file, RequisitesOf(file), BaseTorrentFile::kKindFile, kPeerVersion)
          .code,
      SE_TORRENT_FILE_NOT_FOUND);
  EXPECT_EQ(TakeLines(),
            std::vector<std::string>{"won't load torrent for file \"" + file->GetFullPath() +
                                     "\", can't seed incomplete files"});
}

// A piece-wise torrent's outgoing connections log in with what the peer's
// side looks the file up by: its path in the folder (with its folders),
// this agent's id for the folder, the share and the entry's requisites for
// the peer's version.
TEST_F(TorrentsTest, APieceWiseTorrentLogsInWithItsFilesPathAndRequisites) {
  fake_.AddFolder("sub");
  SyncFileEntry* file = fake_.AddFile("sub/part.bin", 100000, kMTime, 'p', false);
  const auto loaded = Controller().GetTorrentForPeer(file, RequisitesOf(file),
                                                     BaseTorrentFile::kKindFile, kPeerVersion);
  ASSERT_NE(loaded.torrent, nullptr);
  const auto* engine = dynamic_cast<const TorrentFile*>(loaded.torrent.get());
  ASSERT_NE(engine, nullptr);
  const TorrentLoginContent login = engine->GetLoginContent(kPeerVersion);
  EXPECT_EQ(login.path, "sub/part.bin");
  ASSERT_NE(Controller().GetFolderKey(), nullptr);
  EXPECT_EQ(login.ownPeerId, Controller().GetFolderKey()->GetPeerIDOrEmpty());
  EXPECT_EQ(login.shareId, Controller().shareId);
  EXPECT_FALSE(login.path.empty());
  EXPECT_EQ(login.requisites, RequisitesOf(file));

  // The entry replaced by another peer's version while the torrent opens
  // (its time and owner change): the login still names the file, with the
  // requisites of the copy the torrent was opened with.
  const TorrentLoginRequisites opened = RequisitesOf(file);
  file->SetTime(kMTime + 60);
  file->SetOwner(file->GetOwner() + 1);
  const TorrentLoginContent replaced = engine->GetLoginContent(kPeerVersion);
  EXPECT_EQ(replaced.path, "sub/part.bin");
  EXPECT_EQ(replaced.requisites, opened);
}

// A torrent's metadata load starts at once, beside the running entry jobs:
// here the fake's job for the whole folder holds the root. Queued as an
// ordinary job of the folder it would wait for the root, and so for every
// running job (an upload's completion in a cloud folder takes seconds),
// holding back the jobs queued behind it.
TEST_F(TorrentsTest, TheMetadataLoadStartsWhileOtherJobsHoldTheirPaths) {
  SyncFileEntry* file = fake_.AddFile("meta.bin", 100000, kMTime, 'm', false);
  TakeLines();
  const auto loaded = Controller().GetTorrentForPeer(file, RequisitesOf(file),
                                                     BaseTorrentFile::kKindFile, kPeerVersion);
  ASSERT_NE(loaded.torrent, nullptr);
  EXPECT_EQ(fake_.CountJobs("LoadMetadataJob"), 0u) << "not waiting in a list";
  const std::string started =
      "Setup entry job \"LoadMetadataJob\" for path \"\", next state is \"PERFORM_DISK\", "
      "running 1/1, ";
  const std::vector<std::string> lines = TakeLines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.rfind(started, 0) == 0;
  })) << "started beside the job that holds the root, outside the path locks";
}

// The folder's write aggregation reaches the torrent's layout: without it
// every piece is written alone, with it pieces are written in ranges of at
// least that many bytes, no larger than the storage's largest part, and in
// multiples of the storage's part granularity.
TEST_F(TorrentsTest, TheWriteAggregationSettingLaysOutRanges) {
  struct Case {
    const char* name;
    const char* aggregation;  // null: the default
    uint64_t piecesPerRange;  // 0: every piece alone
    double largestPart;       // in pieces; 0: no limit
    double granularity;       // in pieces; 0: any length
  };
  const Case cases[] = {
      {"default", nullptr, 0, 0, 0},
      {"four pieces", "4", 4, 0, 0},
      {"a little more than two", "2.5", 3, 0, 0},
      {"four pieces, the storage's largest part two and a half", "4", 2, 2.5, 0},
      {"four pieces, the storage's parts in multiples of three", "4", 6, 0, 3},
  };
  const std::shared_ptr<FSBridgeImplBase> folderBridge = fake_.Share().bridge;
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncFileEntry* file =
        fake_.AddFile("agg" + std::to_string(index++) + ".bin", 1000000, kMTime, 'a', false);
    const auto first = Controller().GetTorrentForPeer(file, RequisitesOf(file),
                                                      BaseTorrentFile::kKindFile, kPeerVersion);
    ASSERT_NE(first.torrent, nullptr);
    const uint64_t pieceSize = first.torrent->GetPieceSize();
    ASSERT_GT(pieceSize, 0u);
    ASSERT_GT(first.torrent->GetPieceCount(), 4u);
    // The setting is read when a torrent is made: the first one only tells
    // the piece size the bytes are counted in.
    const auto* probe = dynamic_cast<const TorrentFile*>(first.torrent.get());
    ASSERT_NE(probe, nullptr);
    EXPECT_FALSE(probe->IsRangeMode());
    if (c.aggregation != nullptr) {
      const double pieces = std::stod(c.aggregation);
      const std::string bytes =
          std::to_string(static_cast<uint64_t>(pieces * static_cast<double>(pieceSize)));
      fake_.Set(TransferSettings::kTorrentDiskWriteAggregation, bytes.c_str());
    }
    if (c.largestPart != 0 || c.granularity != 0) {
      fake_.Share().bridge = std::make_shared<PartLimitsBridge>(
          c.largestPart == 0 ? -1
                             : static_cast<int64_t>(c.largestPart * static_cast<double>(pieceSize)),
          c.granularity == 0
              ? 1
              : static_cast<int64_t>(c.granularity * static_cast<double>(pieceSize)));
    }
    SyncFileEntry* other =
        fake_.AddFile("agg" + std::to_string(index++) + ".bin", 1000000, kMTime, 'b', false);
    const auto loaded = Controller().GetTorrentForPeer(other, RequisitesOf(other),
                                                       BaseTorrentFile::kKindFile, kPeerVersion);
    ASSERT_NE(loaded.torrent, nullptr);
    const auto* engine = dynamic_cast<const TorrentFile*>(loaded.torrent.get());
    ASSERT_NE(engine, nullptr);
    ASSERT_EQ(engine->GetPieceSize(), pieceSize);
    EXPECT_EQ(engine->IsRangeMode(), c.piecesPerRange != 0);
    EXPECT_EQ(engine->GetRangeSpan(), c.piecesPerRange == 0 ? 1 : c.piecesPerRange);
    fake_.Set(TransferSettings::kTorrentDiskWriteAggregation, "0");
    fake_.Share().bridge = folderBridge;
  }
}

// The folder's torrent settings reach the torrent: each case sets one away
// from its default and shows it where the torrent uses it.
TEST_F(TorrentsTest, TheFoldersTorrentSettingsReachTheTorrent) {
  // Fourteen downloads at once.
  CoreSettings().max_active_uploads.store(-1);
  FakeMonotonicSeconds clock;
  struct Case {
    const char* name;
    TransferSettings::Key key;
    const char* value;
    const char* byDefault;
    // A complete file: a peer gets no torrent of an incomplete one without
    // the seeding of partial files.
    bool complete;
    // Whether the torrent shows the value.
    bool (*shows)(TorrentFile& torrent, FakeMonotonicSeconds& clock);
  };
  const Case cases[] = {
      {"torrent_inactive_timeout", TransferSettings::kTorrentInactiveTimeout, "10", "300", false,
       [](TorrentFile& torrent, FakeMonotonicSeconds& clock) {
         clock.Advance(10);
         const bool activeAtTheLimit = torrent.IsActive();
         clock.Advance(1);
         return activeAtTheLimit && !torrent.IsActive();
       }},
      // How the torrent closes an idle connection with these is its own
      // test's; here the values it compares with.
      {"peer_inactive_timeout", TransferSettings::kPeerInactiveTimeout, "20", "300", false,
       [](TorrentFile& torrent, FakeMonotonicSeconds&) {
         return torrent.GetSettings().peer_inactive_timeout == 20;
       }},
      {"peer_inactive_synced_timeout", TransferSettings::kPeerInactiveSyncedTimeout, "7", "30",
       false,
       [](TorrentFile& torrent, FakeMonotonicSeconds&) {
         return torrent.GetSettings().peer_inactive_synced_timeout == 7;
       }},
      // Off, the order is decided at once: no all-complete-copies shortcut.
      {"torrent_can_download_sequentially", TransferSettings::kTorrentCanDownloadSequentially,
       "false", "true", false,
       [](TorrentFile& torrent, FakeMonotonicSeconds&) { return torrent.IsSequentialDecided(); }},
      {"force_sequential_download", TransferSettings::kForceSequentialDownload, "true", "false",
       false,
       [](TorrentFile& torrent, FakeMonotonicSeconds&) {
         return torrent.GetSettings().force_sequential_download;
       }},
      {"seed_partially_completed_files", TransferSettings::kSeedPartiallyCompletedFiles, "false",
       "true", true,
       [](TorrentFile& torrent, FakeMonotonicSeconds&) {
         return !torrent.GetSettings().seed_partially_completed_files;
       }},
      // The download file's first open gives it the file's size.
      {"preallocate", TransferSettings::kPreallocate, "true", "false", false,
       [](TorrentFile& torrent, FakeMonotonicSeconds&) {
         ErrorInfo error;
         FileStorage& storage = *torrent.GetFileStorage();
         const std::shared_ptr<SyncHandle> handle =
             storage.GetSuffixHandle(FileStorage::kOpenOrCreate, &error);
         const bool open = handle != nullptr && handle->IsOpen();
         storage.CloseAll();
         struct stat info {};
         return open && stat(torrent.GetTransferPath().c_str(), &info) == 0 &&
                static_cast<uint64_t>(info.st_size) == torrent.GetFileSize();
       }},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool set : {false, true}) {
      SCOPED_TRACE(set ? "set" : "default");
      if (set) fake_.Set(c.key, c.value);
      SyncFileEntry* file =
          fake_.AddFile("set" + std::to_string(index++) + ".bin", 1000000, kMTime, 'a', c.complete);
      const auto loaded = Controller().GetTorrentForPeer(file, RequisitesOf(file),
                                                         BaseTorrentFile::kKindFile, kPeerVersion);
      auto* torrent = dynamic_cast<TorrentFile*>(loaded.torrent.get());
      ASSERT_NE(torrent, nullptr);
      EXPECT_EQ(c.shows(*torrent, clock), set);
      fake_.Set(c.key, c.byDefault);
    }
  }
}

// Asynchronous I/O needs the setting and the storage's probe both; the
// setting is fixed off for the agent, so the test gives the folder a value
// of its own as older stored state could.
TEST_F(TorrentsTest, TheTorrentsFileStorageTakesAsynchronousIoFromTheFolder) {
  CoreSettings().max_active_uploads.store(-1);
  fake_.Share().probes = std::make_shared<FSProbesController>();
  TransferSettings& node = *Controller().settings;
  const BencEntity on = [] {
    BencEntity value;
    value.SetBool(true);
    return value;
  }();
  struct Case {
    const char* name;
    bool setting;
    int32_t probe;
  };
  int index = 0;
  for (const Case c :
       {Case{"both", true, 1}, Case{"setting only", true, 0}, Case{"probe only", false, 1}}) {
    SCOPED_TRACE(c.name);
    fake_.Share().probes->Set(FSProbesController::kAsyncIo, c.probe);
    if (c.setting) {
      TransferSettings::BaseVal* slot = node.ReserveSlot(TransferSettings::kAsyncIo);
      ASSERT_NE(slot, nullptr);
      slot->SetReadOnly(false);
      ASSERT_TRUE(slot->Set(&on, nullptr));
    }
    ASSERT_EQ(Controller().IsAsyncIOEnabled(), c.setting && c.probe != 0);
    SyncFileEntry* file =
        fake_.AddFile("async" + std::to_string(index++) + ".bin", 1000000, kMTime, 'a', false);
    const auto loaded = Controller().GetTorrentForPeer(file, RequisitesOf(file),
                                                       BaseTorrentFile::kKindFile, kPeerVersion);
    auto* torrent = dynamic_cast<TorrentFile*>(loaded.torrent.get());
    ASSERT_NE(torrent, nullptr);
    EXPECT_EQ(torrent->GetFileStorage()->UsesAsyncIO(), c.setting && c.probe != 0);
    node.ResetValue(TransferSettings::kAsyncIo, false);
  }
}

// A loaded torrent takes a changed setting at its next periodic step; what
// its layout took at Init stays.
TEST_F(TorrentsTest, ALoadedTorrentTakesAChangedSettingAtItsNextStep) {
  SyncFileEntry* file = fake_.AddFile("live.bin", 1000000, kMTime, 'a', false);
  const auto loaded = Controller().GetTorrentForPeer(file, RequisitesOf(file),
                                                     BaseTorrentFile::kKindFile, kPeerVersion);
  auto* torrent = dynamic_cast<TorrentFile*>(loaded.torrent.get());
  ASSERT_NE(torrent, nullptr);
  ASSERT_FALSE(torrent->IsRangeMode());
  fake_.Set(TransferSettings::kForceSequentialDownload, "true");
  fake_.Set(TransferSettings::kPeerInactiveTimeout, "45");
  fake_.Set(TransferSettings::kTorrentDiskWriteAggregation,
            std::to_string(4 * torrent->GetPieceSize()).c_str());
  EXPECT_FALSE(torrent->GetSettings().force_sequential_download);
  torrent->OnTick();
  EXPECT_TRUE(torrent->GetSettings().force_sequential_download);
  EXPECT_EQ(torrent->GetSettings().peer_inactive_timeout, 45);
  EXPECT_FALSE(torrent->IsRangeMode());
}

// What a piece-wise torrent sends as VR_FILE_ENTRY is its own copy of the
// entry, signed with the folder's read-write secret as it goes: its network
// form followed by the metadata size for a newer peer, its bencoded
// dictionary with "info_size" for an older one; both read back as the
// entry, the dictionary with a signature that holds.
TEST_F(TorrentsTest, APieceWiseTorrentSendsItsEntryInBothForms) {
  SyncFileEntry* file = fake_.AddFile("entry.bin", 100000, kMTime, 'e', true);
  const auto loaded = Controller().GetTorrentForPeer(file, RequisitesOf(file),
                                                     BaseTorrentFile::kKindFile, kPeerVersion);
  ASSERT_NE(loaded.torrent, nullptr);
  auto* engine = dynamic_cast<TorrentFile*>(loaded.torrent.get());
  ASSERT_NE(engine, nullptr);
  ASSERT_EQ(engine->GetTargetEntry()->GetSignature(), nullptr);
  SyncFileEntry sent(*engine->GetTargetEntry());
  const ShareContext& share = fake_.Share();
  share.SignForPeers(sent);
  EXPECT_TRUE(share.key->VerifyEntrySignature(sent, share, share.GetHashingMode()));
  ByteVector own;
  sent.SerializeToNet(own);
  const ByteVector binary = engine->GetFileEntryPayload(true);
  ASSERT_EQ(binary.size(), own.size() + 8);
  EXPECT_EQ(ByteVector(binary.data(), own.size()), own);
  const SyncFileEntry fromNet =
      SyncFileEntry::FromNet(fake_.Share(), binary.data(), binary.size() - 8, PeerID(), nullptr);
  EXPECT_EQ(fromNet.GetSize(), 100000u);
  EXPECT_EQ(fromNet.GetMTime(), kMTime);
  const ByteVector bencoded = engine->GetFileEntryPayload(false);
  BencEntity dict;
  ASSERT_TRUE(
      Bencoding::ParseAll(reinterpret_cast<const char*>(bencoded.data()), bencoded.size(), dict));
  ASSERT_TRUE(dict.IsDict());
  EXPECT_NE(dict.FindKey("info_size"), nullptr);
  const SyncFileEntry fromDict = SyncFileEntry::FromBencode(fake_.Share(), dict);
  EXPECT_EQ(fromDict.GetPathVector(), file->GetPathVector());
  EXPECT_EQ(fromDict.GetSize(), 100000u);
  EXPECT_EQ(fromDict.GetMTime(), kMTime);
  EXPECT_TRUE(share.key->VerifyEntrySignature(fromDict, share, share.GetHashingMode()));
}

TEST_F(TorrentsTest, LoadedTorrentsDecideWhoMayJoin) {
  SyncFileEntry* file = fake_.AddFile("whole.bin", 100, kMTime);
  // Another folder downloads the same path.
  auto other = MakeFake(nullptr, file->GetFullPath(), 3, 0);
  torrents_.AddTorrent(other);
  TakeLines();
  EXPECT_EQ(Controller().GetTorrentForPeer(file, RequisitesOf(file), 3, kPeerVersion).code,
            SE_TORRENT_INIT_ERROR);
  EXPECT_EQ(TakeLines(), std::vector<std::string>{"won't connect peer to torrent " + Quoted(file) +
                                                  ", this path is used by another share"});
  torrents_.RemoveAllTorrents();
  torrents_.ProcessTorrents();

  // Another folder that only seeds the path leaves it free.
  torrents_.AddTorrent(MakeFake(nullptr, file->GetFullPath(), 3, BaseTorrentFile::SEED));
  const auto direct = Controller().GetTorrentForPeer(file, RequisitesOf(file), 0, kPeerVersion);
  ASSERT_EQ(direct.code, SE_NO_ERROR);
  EXPECT_TRUE(direct.torrent->IsDirect());
  TakeLines();
  // Its own direct torrent does not seed yet, and takes no other kind.
  EXPECT_EQ(Controller().GetTorrentForPeer(file, RequisitesOf(file), 0, kPeerVersion).code,
            SE_TORRENT_INIT_ERROR);
  EXPECT_EQ(TakeLines(), std::vector<std::string>{"won't connect peer to non-seeding direct "
                                                  "torrent " +
                                                  Quoted(file)});
}

// A seed that went idle is removed at once but released on the controller's
// next pass. A peer asking for the complete file in between gets a new
// torrent, and later peers join that one: refused, the peer would take the
// file as missing here until its availability of the file expires. A
// download on its way out still turns peers away.
TEST_F(TorrentsTest, APeerAskingWhileAnIdleSeedIsReleasedGetsANewTorrent) {
  SyncFileEntry* file = fake_.AddFile("seeded.bin", 100000, kMTime, 's');
  auto leaving = MakeFake(Controller().shared_from_this(), file->GetFullPath(),
                          BaseTorrentFile::kKindFile, BaseTorrentFile::SEED);
  torrents_.AddTorrent(leaving);
  leaving->Remove("unloadable");
  ASSERT_TRUE(leaving->IsDeleted());
  TakeLines();
  const auto fresh = Controller().GetTorrentForPeer(file, RequisitesOf(file),
                                                    BaseTorrentFile::kKindFile, kPeerVersion);
  ASSERT_EQ(fresh.code, SE_NO_ERROR);
  ASSERT_NE(fresh.torrent, nullptr);
  EXPECT_NE(fresh.torrent, leaving);
  EXPECT_FALSE(fresh.torrent->IsDeleted());
  const std::vector<std::string> lines = TakeLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(),
            "torrent " + Quoted(file) + " is being released, loading a new one for the peer");
  EXPECT_EQ(torrents_.GetLoadedTorrents().size(), 2u);
  const auto joined = Controller().GetTorrentForPeer(file, RequisitesOf(file),
                                                     BaseTorrentFile::kKindFile, kPeerVersion);
  EXPECT_EQ(joined.code, SE_NO_ERROR);
  EXPECT_EQ(joined.torrent, fresh.torrent);
  EXPECT_EQ(torrents_.GetLoadedTorrents().size(), 2u);
  // Its release leaves the new one.
  torrents_.ReleaseIfDone(leaving.get());
  ASSERT_EQ(torrents_.GetLoadedTorrents().size(), 1u);
  EXPECT_EQ(torrents_.GetLoadedTorrents().front(), fresh.torrent.get());

  SyncFileEntry* part = fake_.AddFile("part.bin", 100000, kMTime, 'p', false);
  auto download = MakeFake(Controller().shared_from_this(), part->GetFullPath(),
                           BaseTorrentFile::kKindFile, BaseTorrentFile::DOWNLOAD);
  torrents_.AddTorrent(download);
  download->Remove("priority");
  TakeLines();
  const auto refused = Controller().GetTorrentForPeer(part, RequisitesOf(part),
                                                      BaseTorrentFile::kKindFile, kPeerVersion);
  EXPECT_EQ(refused.code, SE_TORRENT_INIT_ERROR);
  EXPECT_EQ(refused.torrent, nullptr);
  EXPECT_EQ(TakeLines(), std::vector<std::string>{"won't connect peer to torrent " + Quoted(part) +
                                                  " in deleted state"});
}

TEST_F(TorrentsTest, MissingMetadataOfACompleteFileIsCalculatedOnce) {
  SyncFileEntry* file = fake_.AddFile("meta.bin", 100000, kMTime);
  const FakeTorrent torrent(file->GetFullPath(), BaseTorrentFile::kKindFile, 0, fake_.Shared());
  const std::string pieces = "wrong number of pieces " + std::to_string(file->GetHavePieces()) +
                             " for file " + Quoted(file) + " without metadata";
  TakeLines();
  EXPECT_FALSE(Controller().OnEntryMetadataLoaded(&torrent, file, false, false));
  EXPECT_EQ(TakeLines(),
            std::vector<std::string>{"LoadTorrent: " + pieces + ", will be calculated"});
  EXPECT_EQ(fake_.CountJobs("CalcMetadataJob"), 1u);

  EXPECT_FALSE(Controller().OnEntryMetadataLoaded(&torrent, file, false, false));
  EXPECT_EQ(TakeLines(), std::vector<std::string>{"LoadTorrent: " + pieces});
  EXPECT_EQ(fake_.CountJobs("CalcMetadataJob"), 1u) << "the queued calculation is enough";

  // Metadata that loaded, a torrent that can do without, or a download.
  EXPECT_TRUE(Controller().OnEntryMetadataLoaded(&torrent, file, true, true));
  FakeTorrent ready(file->GetFullPath(), BaseTorrentFile::kKindFile, 0, fake_.Shared());
  ready.readyWithoutMetadata = true;
  EXPECT_TRUE(Controller().OnEntryMetadataLoaded(&ready, file, false, false));
  SyncFileEntry* partial = fake_.AddFile("partial.bin", 100000, kMTime, 'q', false);
  EXPECT_TRUE(Controller().OnEntryMetadataLoaded(&torrent, partial, false, false));
  EXPECT_FALSE(Controller().OnEntryMetadataLoaded(&torrent, nullptr, true, true));
  EXPECT_EQ(fake_.CountJobs("CalcMetadataJob"), 1u);

  // Broken metadata of a complete file: rescanned.
  SyncFileEntry* broken = fake_.AddFile("broken.bin", 100000, kMTime, 'r');
  TakeLines();
  EXPECT_FALSE(Controller().OnEntryMetadataLoaded(&torrent, broken, true, false));
  EXPECT_EQ(TakeLines(), std::vector<std::string>{"LoadTorrent: failed to load torrent for file " +
                                                  Quoted(broken) +
                                                  ", looks like meta is broken, will rescan file"});
  EXPECT_EQ(fake_.CountJobs("CalcMetadataJob"), 2u);
}

TEST_F(TorrentsTest, BadSignatureOfAValidEntryIsIgnoredAndOfAnInvalidOneResigned) {
  SyncFileEntry* file = fake_.AddFile("signed.bin", 100, kMTime);
  FolderKey& key = *fake_.Share().key;
  ASSERT_TRUE(key.SignEntry(*file, fake_.Share(), fake_.Share().GetHashingMode(), false));
  TakeLines();
  Controller().OnBadSignatureReported(0xBBBB, "signed.bin");
  EXPECT_EQ(TakeLines(),
            std::vector<std::string>{"[BBBB] got bad signature for file " + Quoted(file) +
                                     " - ignore, signature is valid (1 since the last such line)"});

  Controller().OnBadSignatureReported(0xBBBB, "none.bin");
  EXPECT_EQ(TakeLines(),
            std::vector<std::string>{
                "[BBBB] got bad signature for file \"none.bin\" - ignore, path not found (1 since "
                "the last such line)"});

  SyncFileEntry* unsigned_ = fake_.AddFile("unsigned.bin", 100, kMTime);
  const uint64_t otime = unsigned_->GetOTime();
  TakeLines();
  Controller().OnBadSignatureReported(0xBBBB, "unsigned.bin");
  EXPECT_EQ(TakeLines(),
            std::vector<std::string>{
                "[BBBB] got bad signature for file " + Quoted(unsigned_) +
                " - will fix signature and update owner time (1 since the last such line)"});
  ASSERT_EQ(fake_.Find("unsigned.bin"), unsigned_);
  EXPECT_GT(unsigned_->GetOTime(), otime);
  EXPECT_TRUE(key.VerifyEntrySignature(*unsigned_, fake_.Share(), fake_.Share().GetHashingMode()));
  EXPECT_TRUE(unsigned_->IsModified());
}

// A peer may send reports as fast as it likes, valid entries and missing
// paths alike: a few lines a second, which together count every report.
TEST_F(TorrentsTest, AFloodOfBadSignatureReportsWritesAFewLinesASecondWithTheirCounts) {
  SyncFileEntry* file = fake_.AddFile("signed.bin", 100, kMTime);
  ASSERT_TRUE(
      fake_.Share().key->SignEntry(*file, fake_.Share(), fake_.Share().GetHashingMode(), false));
  TakeLines();
  constexpr uint64_t kReports = 20000;
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < kReports; ++i) {
    Controller().OnBadSignatureReported(0xBBBB, i % 2 == 0 ? "signed.bin" : "none.bin");
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::vector<std::string> lines = TakeLines();
  EXPECT_GE(lines.size(), 4u);
  EXPECT_LE(lines.size(), 4 * (static_cast<size_t>(seconds) + 1)) << seconds << " s";
  auto counted = [](const std::vector<std::string>& written) {
    uint64_t sum = 0;
    for (const std::string& line : written) {
      const size_t at = line.rfind(" (");
      EXPECT_TRUE(at != std::string::npos && line.ends_with(" since the last such line)")) << line;
      if (at != std::string::npos) sum += std::stoull(line.substr(at + 2));
    }
    return sum;
  };
  uint64_t total = counted(lines);
  // The reports since the last line come with the next one, a second on at
  // most.
  uint64_t more = 0;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       std::chrono::steady_clock::now() < until;) {
    Controller().OnBadSignatureReported(0xBBBB, "none.bin");
    ++more;
    const std::vector<std::string> next = TakeLines();
    if (!next.empty()) {
      total += counted(next);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(total, kReports + more);
}

class ReadOnlyTorrentsTest : public TorrentsTest {
 protected:
  static FakeFilesController::Options ReadOnly() {
    FakeFilesController::Options options;
    options.writeAccess = false;
    return options;
  }
  ReadOnlyTorrentsTest() : TorrentsTest(ReadOnly()) {}
};

TEST_F(ReadOnlyTorrentsTest, BadSignatureDropsTheEntry) {
  SyncFileEntry* file = fake_.AddFile("bad.bin", 100, kMTime);
  const std::string shown = Quoted(file);
  TakeLines();
  Controller().OnBadSignatureReported(0x0C0D, "bad.bin");
  EXPECT_EQ(TakeLines(), std::vector<std::string>{
                             "[0C0D] got bad signature for file " + shown +
                             " - will remove entry from files tree (1 since the last such line)"});
  EXPECT_EQ(fake_.Find("bad.bin"), nullptr);
}

// Before it holds the public key a read-only folder cannot tell a writer's
// entry from an unsigned one: a peer's report of a bad signature drops
// nothing it keeps, and once the key is there only an unsigned entry goes.
TEST_F(ReadOnlyTorrentsTest, BadSignatureDropsNothingUntilTheFolderHoldsThePublicKey) {
  const std::shared_ptr<FolderKey> writer =
      FolderKey::FromSecretString(SyncSecret::GenerateNew(), 2);
  fake_.Share().key = FolderKey::FromSecretString(writer->GetSecret()->DeriveReadOnly(), 2);
  ASSERT_FALSE(fake_.Share().key->GetSecret()->CanVerify());
  SyncFileEntry* signed_ = fake_.AddFile("signed.bin", 100, kMTime, 's');
  ASSERT_TRUE(writer->SignEntry(*signed_, fake_.Share(), fake_.Share().GetHashingMode(), false));
  SyncFileEntry* unsigned_ = fake_.AddFile("unsigned.bin", 100, kMTime, 'u');
  const std::string signedShown = Quoted(signed_);
  const std::string unsignedShown = Quoted(unsigned_);
  TakeLines();
  for (const char* path : {"signed.bin", "unsigned.bin"})
    Controller().OnBadSignatureReported(0x0C0D, path);
  EXPECT_EQ(TakeLines(), (std::vector<std::string>{
                             "[0C0D] got bad signature for file " + signedShown +
                                 " - ignore, no key to check it (1 since the last such line)",
                             "[0C0D] got bad signature for file " + unsignedShown +
                                 " - ignore, no key to check it (1 since the last such line)"}));
  EXPECT_EQ(fake_.Find("signed.bin"), signed_);
  EXPECT_EQ(fake_.Find("unsigned.bin"), unsigned_);

  ASSERT_TRUE(fake_.Share().key->GetSecret()->SetPublicKey(writer->GetSecret()->GetPublicKey()));
  for (const char* path : {"signed.bin", "unsigned.bin"})
    Controller().OnBadSignatureReported(0x0C0D, path);
  EXPECT_EQ(TakeLines(),
            (std::vector<std::string>{
                "[0C0D] got bad signature for file " + signedShown +
                    " - ignore, signature is valid (1 since the last such line)",
                "[0C0D] got bad signature for file " + unsignedShown +
                    " - will remove entry from files tree (1 since the last such line)"}));
  EXPECT_EQ(fake_.Find("signed.bin"), signed_);
  EXPECT_EQ(fake_.Find("unsigned.bin"), nullptr);
}

TEST_F(TorrentsTest, AnAdoptedVersionCarriesItsSignature) {
  SyncFileEntry* local = fake_.AddFile("v.bin", 100, kMTime, 'l');
  SyncFileEntry newer(fake_.Share(), PathVector::FromString("v.bin", '/'),
                      ByteVector(std::string(20, 'n').data(), 20), 2, 20000,
                      SyncFileEntry::kTypeFile);
  newer.SetMTime(kMTime);
  newer.SetOTime(local->GetOTime() + 10);
  newer.SetOwner(0);
  ASSERT_TRUE(
      fake_.Share().key->SignEntry(newer, fake_.Share(), fake_.Share().GetHashingMode(), false));
  local->SetModified(false);
  // With job tracing on, a copy whose signature did not verify would stop
  // the agent.
  SyncFilesController::traceJobs = true;
  Controller().AdoptEntryVersion(local, newer, false);
  SyncFilesController::traceJobs = false;
  EXPECT_EQ(local->GetHashVector(), newer.GetHashVector());
  EXPECT_EQ(local->GetSize(), 20000u);
  EXPECT_EQ(local->GetTotalPieces(), 2u);
  EXPECT_EQ(local->GetOTime(), newer.GetOTime());
  EXPECT_EQ(local->GetOwner(), 0u);
  EXPECT_TRUE(fake_.Share().key->VerifyEntrySignature(*local, fake_.Share(),
                                                      fake_.Share().GetHashingMode()));
  EXPECT_TRUE(local->IsModified());
}

// A kill between the folder's two saves leaves a partly downloaded file's
// count apart from its bit field. The torrent made for the file takes the
// bit field of the entry's version as it stands, and the entry its count;
// a download that took over a newer version of its content keeps it too. A
// bit field left by another content is dropped, whatever the count says.
TEST_F(TorrentsTest, ATorrentTakesTheBitFieldOfItsEntrysVersionWhateverTheCount) {
  const auto newer = [](SyncFileEntry* file, char fill) {
    SyncFileEntry other(*file);
    other.SetHash(ByteVector(std::string(20, fill).data(), 20), file->GetSize(),
                  file->GetTotalPieces());
    other.SetOTime(file->GetOTime() + 10);
    return other;
  };
  // The version that came while the count was already 0 (the sender's):
  // its entry never dropped the earlier version's bit field.
  const auto otherContent = [&](SyncFileEntry* file) {
    const SyncFileEntry other = newer(file, 'q');
    file->SetHash(other.GetHashVector(), other.GetSize(), other.GetTotalPieces());
    file->SetOTime(other.GetOTime());
  };
  struct Case {
    const char* name;
    bool hashed;
    uint32_t count;  // the entry's as saved; the bit field holds pieces 0-2
    std::function<void(SyncFileEntry*)> then;
    uint64_t have;
  };
  const Case cases[] = {
      {"count saved before the last pieces", true, 1, [](SyncFileEntry*) {}, 3},
      {"count saved after the bit field", true, 5, [](SyncFileEntry*) {}, 3},
      {"a newer version of the content adopted", true, 1,
       [&](SyncFileEntry* file) { Controller().AdoptEntryVersion(file, newer(file, 'p'), false); },
       3},
      {"an unhashed version's download that took the hashed one", false, 1,
       [&](SyncFileEntry* file) { Controller().AdoptEntryVersion(file, newer(file, 'p'), false); },
       3},
      {"another content since, the count none", true, 0, otherContent, 0},
      {"another content since, the count agreeing", true, 3, otherContent, 0},
  };
  ByteVector bits;
  bits.assign(4, 0);
  bits[0] = 0x07;
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncFileEntry* file =
        fake_.AddFile("kill" + std::to_string(index++) + ".bin", 100000, kMTime, 'p', false);
    if (!c.hashed) file->SetHash(ByteVector(), file->GetSize(), file->GetTotalPieces());
    ASSERT_TRUE(file->UpdateHavePieces(3, &bits, fake_.Share(), false, true));
    file->SetHavePieces(c.count);
    c.then(file);
    const auto loaded = Controller().GetTorrentForPeer(file, RequisitesOf(file),
                                                       BaseTorrentFile::kKindFile, kPeerVersion);
    const auto* engine = dynamic_cast<const TorrentFile*>(loaded.torrent.get());
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->GetHaveCount(), c.have);
    EXPECT_EQ(file->GetHavePieces(), c.have);
    EXPECT_EQ(file->GetPieces(fake_.Share()).empty(), c.have == 0);
  }
}

TEST_F(TorrentsTest, CopiedStateTakesOnlySafeNamesOnDisk) {
  SyncFileEntry* file = fake_.AddFile("x.bin", 100, kMTime);
  file->SetAlwaysSelectedForDownload(true);
  SyncFileEntry* folder = fake_.AddFolder("d");
  EXPECT_TRUE(Controller().CopyEntryState(*file, folder, false));
  EXPECT_FALSE(folder->IsAlwaysSelectedForDownload(false)) << "a file's flags fit no folder";

  struct Case {
    std::string name;
    bool taken;
  };
  const Case cases[] = {
      {"plain.txt", true},
      {"a/b", false},
      {"..", false},
      {".", false},
      {std::string("a\0b", 3), false},
      {std::string(255, 'n'), true},
      {std::string(256, 'n'), false},
      {"/elsewhere/file", false},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.size() > 20 ? std::to_string(c.name.size()) + " bytes" : c.name);
    SyncFileEntry source(fake_.Share(), PathVector::FromString("s.bin", '/'),
                         SyncFileEntry::kTypeFile);
    source.SetNameOnDisk(c.name);
    SyncFileEntry* destination =
        fake_.AddFile("copy" + std::to_string(index++) + ".bin", 10, kMTime);
    EXPECT_EQ(Controller().CopyEntryState(source, destination, false), c.taken);
    EXPECT_EQ(destination->HasNameOnDisk(), c.taken);
  }
}

TEST(VirtualTorrentsTest, OnlyTheVirtualKindsOwnCallsNameAbsolutePlaces) {
  ScopedCoreLock lock;
  FakeFilesController::Options options;
  options.virtualKind = true;
  FakeFilesController fake(options);
  fake.Install();
  SyncFileEntry source(fake.Share(), PathVector::FromString("s.bin", '/'),
                       SyncFileEntry::kTypeFile);
  source.SetNameOnDisk("/data/out/s.bin");
  SyncFileEntry* fromPeer = fake.AddFile("peer.bin", 10, kMTime);
  EXPECT_FALSE(fake.Controller().CopyEntryState(source, fromPeer, false));
  EXPECT_FALSE(fromPeer->HasNameOnDisk());
  SyncFileEntry* local = fake.AddFile("local.bin", 10, kMTime);
  EXPECT_TRUE(fake.Controller().CopyEntryState(source, local, false, true));
  EXPECT_EQ(local->GetNameOnDisk(), "/data/out/s.bin");
}

TEST_F(TorrentsTest, StreamsAreReadOnlyWhereTheProbeFoundThemAndTheSettingAllows) {
  SyncFileEntry* file = fake_.AddFile("streams.bin", 100, kMTime);
  FSEvent event;
  event.entry = file;
  event.info = std::make_shared<SyncFileInfo>();
  EXPECT_FALSE(Controller().IsStreamSyncEnabled()) << "no probe ran";
  Controller().QueueReadStreamsJob(event, ScanContext());
  EXPECT_EQ(fake_.CountJobs("ReadStreamsJob"), 0u);

  fake_.Share().probes = std::make_shared<FSProbesController>();
  fake_.Share().probes->Set(FSProbesController::kAlternateDataStreams, 1);
  EXPECT_TRUE(Controller().IsStreamSyncEnabled());
  Controller().QueueReadStreamsJob(event, ScanContext());
  EXPECT_EQ(fake_.CountJobs("ReadStreamsJob"), 1u);

  fake_.Set(TransferSettings::kSyncExtendedAttributes, "false");
  EXPECT_FALSE(Controller().IsStreamSyncEnabled());
  fake_.Share().probes->Set(FSProbesController::kAlternateDataStreams, 0);
  fake_.Set(TransferSettings::kSyncExtendedAttributes, "true");
  EXPECT_FALSE(Controller().IsStreamSyncEnabled()) << "the probe found none";
}

TEST_F(TorrentsTest, PostDownloadWorkEndsTheDownloadOrAnnouncesTheEntryAgain) {
  SyncFileEntry* file = fake_.AddFile("down.bin", 100000, kMTime, 'd', false);
  ASSERT_TRUE(file->IsDownloadIncomplete());
  fake_.Listener().notices.clear();
  Controller().OnPostDownloadWorkFinished(file, false);
  EXPECT_EQ(fake_.Listener().notices, std::vector<std::string>{"announce:down.bin"});
  EXPECT_TRUE(file->IsDownloadIncomplete());

  fake_.Listener().notices.clear();
  Controller().OnPostDownloadWorkFinished(file, true);
  EXPECT_FALSE(file->IsDownloadIncomplete());
  EXPECT_EQ(fake_.Listener().notices, std::vector<std::string>{"progress:down.bin:0"});
  EXPECT_GE(Controller().GetMaxSyncMTime(), kMTime);
}

TEST_F(TorrentsTest, AFinishedTorrentGetsThePostDownloadJobOfItsKind) {
  struct Case {
    int32_t kind;
    const char* useSuffix;
    const char* job;
  };
  const Case cases[] = {
      {BaseTorrentFile::kKindDirect, "true", "DirectPostDownloadWithSuffixJob"},
      {BaseTorrentFile::kKindDirectV3, "false", "DirectPostDownloadJob"},
      {BaseTorrentFile::kKindFile, "true", "FixSuffixOnFileJob"},
  };
  SyncFileEntry* file = fake_.AddFile("done.bin", 100, kMTime, 'd', false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job);
    fake_.Set(TransferSettings::kDirectTorrentUseSuffix, c.useSuffix);
    TakeLines();
    Controller().OnTorrentFinished(file, MakeFake(fake_.Shared(), file->GetFullPath(), c.kind, 0),
                                   std::nullopt);
    EXPECT_EQ(TakeLines(), std::vector<std::string>{"torrent finished " + Quoted(file)});
    EXPECT_EQ(fake_.CountJobs(c.job), 1u);
  }
}

TEST_F(TorrentsTest, DownloadRemainsThatAreGoneCountAsRemoved) {
  const std::string download = fake_.Folder() / "download.part";
  EXPECT_TRUE(Controller().DeleteTempFiles(fake_.Folder() / "file.bin", download));
  fake_.WriteFile("download.part", "partial", kMTime);
  EXPECT_TRUE(Controller().DeleteTempFiles(fake_.Folder() / "file.bin", download));
  struct stat info;
  EXPECT_NE(stat(download.c_str(), &info), 0);
}

TEST_F(TorrentsTest, TorrentJobsCountAsBusyWorkFromAnyThread) {
  const int32_t before = Controller().GetLiveHighPriorityWork();
  Controller().OnTorrentJobCreated();
  Controller().OnEntryJobCounted(3);
  Controller().OnEntryJobCounted(1);
  EXPECT_EQ(Controller().GetLiveTorrentJobs(), 1);
  EXPECT_EQ(Controller().GetLiveHighPriorityWork(), before + 2);
  Controller().OnTorrentJobDestroyed();
  Controller().OnEntryJobUncounted(3);
  Controller().OnEntryJobUncounted(1);
  EXPECT_EQ(Controller().GetLiveTorrentJobs(), 0);
  EXPECT_EQ(Controller().GetLiveHighPriorityWork(), before);
}

}  // namespace
