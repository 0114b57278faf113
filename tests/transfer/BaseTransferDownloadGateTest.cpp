// The folder's download gate and its failed downloads: which check refuses
// loading torrents, how long a failed file waits, what a failure's system
// error leads to, and what becomes of a failed entry that is gone.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../support/FakeFilesController.h"
#include "../support/FakeMonotonicSeconds.h"
#include "../support/LogCapture.h"
#include "../support/TransferEventRecorder.h"
#include "core/AvailabilityInfo.h"
#include "core/CoreLock.h"
#include "core/ErrorInfo.h"
#include "core/FileAvailabilityRecord.h"
#include "core/FileEntryError.h"
#include "core/FullFilesAvailability.h"
#include "core/HashProvider.h"
#include "core/PeerMessageConnection.h"
#include "core/SyncMessageThread.h"
#include "core/SyncPeer.h"
#include "logging/LogCategory.h"
#include "support/FakeTorrent.h"
#include "torrent/BaseTorrentFile.h"
#include "torrent/TorrentController.h"
#include "transfer/BaseTransfer.h"

namespace {

// A registered torrent of the folder, of a kind and state.
class GateTransfer : public BaseTransfer {
 public:
  GateTransfer() : BaseTransfer(kSyncFolder) { CreateScheduledTasks(); }
  ~GateTransfer() override {
    for (const std::shared_ptr<SyncPeer>& peer : peers_) peer->Detach();
    filesController.reset();
  }
  std::shared_ptr<SyncPeer> AddPeer() {
    uint8_t bytes[20] = {0x20, 0x46};
    auto peer = std::make_shared<SyncPeer>(nullptr, PeerID::FromBytes(bytes, sizeof bytes), this,
                                           SyncPeer::kStoredPeer, nullptr);
    peers_.push_back(peer);
    return peer;
  }
  const std::string& StatsReason() const { return statsTask_->GetReason(); }
  size_t FailedCount() const { return failedDownloads_.size(); }
  bool ResetTaskArmed() const { return resetFileErrorTask_->IsArmed(); }
  void DisarmResetTask() { resetFileErrorTask_->Cancel(); }
  // What keeps IsIdle false for failed writes.
  bool WaitsForWrites() const { return HasWriteFailures(); }
};

class GateEvents : public TransferEventRecorder {
 public:
  void OnFileTooBig(BaseTransfer*, const SyncFileEntry& entry) override {
    events.push_back("OnFileTooBig:" + entry.GetName());
  }
  void OnFileDownloadFailed(BaseTransfer*, const SyncFileEntry& entry,
                            std::shared_ptr<BaseFileEntryError>) override {
    events.push_back("OnFileDownloadFailed:" + entry.GetName());
  }
};

struct GateLock {
  GateLock() { SyncMessageThread::Instance().SetStopFlag(false); }
  ScopedCoreLock lock;
};

class BaseTransferDownloadGateTest : protected GateLock, public ::testing::Test {
 protected:
  BaseTransferDownloadGateTest() {
    fake_.Install();
    fake_.Controller().initialized = true;
    fake_.Controller().torrentController = &torrents_;
    // Indexing never holds downloads back unless a test says so.
    fake_.Set(TransferSettings::kPrioritizeInitialIndexingMode, "0");
    transfer_.settings = fake_.Controller().settings;
    transfer_.filesController = fake_.Shared();
  }
  ~BaseTransferDownloadGateTest() override { TorrentController::DirectTorrentMemory().store(0); }

  void Register(int32_t kind, int32_t state) {
    torrents_.AddTorrent(
        std::make_shared<FakeTorrent>("gate torrent", kind, state, fake_.Shared()));
  }

  FakeMonotonicSeconds clock_{100};
  TorrentController torrents_;
  FakeFilesController fake_;
  GateTransfer transfer_;
};

TEST_F(BaseTransferDownloadGateTest, TheGateRefusesAtItsFirstFailingCheckInOrder) {
  const auto connection = std::make_shared<PeerMessageConnection>(nullptr, &transfer_, "gate");
  // Every check fails at first; each step mends the check whose line the
  // refusal logged, so the next one shows.
  // A seeding torrent of another share sets the top priority above ours.
  const auto top = std::make_shared<FakeTorrent>("top", BaseTorrentFile::kKindFile,
                                                 BaseTorrentFile::SEED, fake_.Shared());
  top->SetShareId(ByteVector("top", 3));
  top->SetPriority(transfer_.GetPriority() + 1);
  torrents_.AddTorrent(top);
  fake_.Set(TransferSettings::kPrioritizeInitialIndexingMode, "1073741824");
  ASSERT_TRUE(transfer_.GetMergeController().TryTakeExclusive(connection));
  fake_.Controller().liveEntryJobs = 1;
  transfer_.folderState->SetDownloadForbidden(true);
  fake_.Set(TransferSettings::kMaxActiveDownloads, "1");
  Register(BaseTorrentFile::kKindFile, 0);
  Register(BaseTorrentFile::kKindFile, BaseTorrentFile::SEED);
  fake_.Set(TransferSettings::kDirectTorrentMemLimit, "100");
  TorrentController::DirectTorrentMemory().store(101);

  struct Step {
    const char* line;
    std::function<void()> mend;
  };
  const Step steps[] = {
      {"Not loading torrents - priority",
       [&] { torrents_.SetSharePriority(transfer_.GetPriority(), ByteVector("top", 3)); }},
      {"Not loading torrents - initial periodic",
       [&] { fake_.Set(TransferSettings::kPrioritizeInitialIndexingMode, "0"); }},
      {"Not loading torrents - has pending exclusive merge",
       [&] { transfer_.GetMergeController().FinishMerge(connection); }},
      {"Not loading torrents - fc is busy", [&] { fake_.Controller().liveEntryJobs = 0; }},
      {"Not loading torrents - state: ",
       [&] { transfer_.folderState->SetDownloadForbidden(false); }},
      // The seeding torrent does not count.
      {"Max number of active downloads reached (1/1)",
       [&] { fake_.Set(TransferSettings::kMaxActiveDownloads, "2"); }},
      {"DIRECT_TORRENT_MEM_LIMIT reached",
       [] { TorrentController::DirectTorrentMemory().store(100); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.line);
    LogCapture capture(LogCategory::kCore);
    EXPECT_FALSE(transfer_.CanLoadTorrents(BaseTorrentFile::kKindFile));
    ASSERT_EQ(capture.Count(), 1u);
    EXPECT_TRUE(capture.Contains(step.line)) << capture.Lines().front();
    step.mend();
  }
  LogCapture capture(LogCategory::kCore);
  EXPECT_TRUE(transfer_.CanLoadTorrents(BaseTorrentFile::kKindFile));
  EXPECT_EQ(capture.Count(), 0u);
}

TEST_F(BaseTransferDownloadGateTest, AnArchiveRestoreChecksOnlyTheArchiveLimit) {
  fake_.Set(TransferSettings::kMaxActiveDownloads, "1");
  Register(BaseTorrentFile::kKindFile, 0);
  fake_.Set(TransferSettings::kDirectTorrentMemLimit, "100");
  TorrentController::DirectTorrentMemory().store(101);
  fake_.Set(TransferSettings::kArchiveMaxTorrents, "2");
  Register(BaseTorrentFile::kKindArchive, 0);
  EXPECT_FALSE(transfer_.CanLoadTorrents(BaseTorrentFile::kKindFile));
  EXPECT_TRUE(transfer_.CanLoadTorrents(BaseTorrentFile::kKindArchive));

  Register(BaseTorrentFile::kKindArchive, 0);
  LogCapture capture(LogCategory::kCore);
  EXPECT_FALSE(transfer_.CanLoadTorrents(BaseTorrentFile::kKindArchive));
  EXPECT_TRUE(capture.Contains("Max number of archive torrents reached"));
}

TEST_F(BaseTransferDownloadGateTest, AFailedFileWaitsStrictlyLongerThanTheInterval) {
  fake_.Set(TransferSettings::kResetFileErrorInterval, "60");
  SyncFileEntry* entry = fake_.AddFile("a.bin", 1000, 10, 'h', false);
  ASSERT_TRUE(transfer_.IsEntryBusy(entry));
  transfer_.SetDownloadFailed(entry);
  EXPECT_FALSE(transfer_.IsEntryBusy(entry));
  EXPECT_TRUE(transfer_.ResetTaskArmed());
  // A second failure keeps the first one's time.
  clock_.Advance(30);
  transfer_.SetDownloadFailed(entry);
  EXPECT_EQ(transfer_.FailedCount(), 1u);

  struct Run {
    int64_t second;
    bool busy;
  };
  for (const Run run : {Run{160, false}, Run{161, true}}) {
    clock_.Advance(run.second - clock_.Now());
    transfer_.DisarmResetTask();
    LogCapture capture(LogCategory::kCore);
    transfer_.ResetFileError();
    EXPECT_EQ(transfer_.IsEntryBusy(entry), run.busy) << run.second;
    EXPECT_EQ(capture.Contains("reset dl error for"), run.busy) << run.second;
    // The task keeps arming itself while failures wait.
    EXPECT_EQ(transfer_.ResetTaskArmed(), !run.busy) << run.second;
  }
}

// A file that keeps failing (an object its service refuses, say) waits twice
// as long after each failure in a row, up to eight intervals, so that it
// costs its folder less and less; once a download of it completes, its next
// failure waits one interval again.
TEST_F(BaseTransferDownloadGateTest, EachFailureInARowDoublesTheWaitUpToEightIntervals) {
  fake_.Set(TransferSettings::kResetFileErrorInterval, "60");
  SyncFileEntry* entry = fake_.AddFile("c.bin", 1000, 10, 'c', false);
  // The seconds from a failure to the reset pass that asks for it again.
  const auto waited = [&] {
    transfer_.SetDownloadFailed(entry);
    const int64_t failed = clock_.Now();
    while (!transfer_.IsEntryBusy(entry) && clock_.Now() - failed < 10000) {
      clock_.Advance(1);
      transfer_.DisarmResetTask();
      transfer_.ResetFileError();
    }
    return clock_.Now() - failed;
  };
  EXPECT_EQ(waited(), 61);
  EXPECT_EQ(waited(), 121);
  EXPECT_EQ(waited(), 241);
  EXPECT_EQ(waited(), 481);
  EXPECT_EQ(waited(), 481);
  transfer_.OnFileDownloadCompleted(entry, 1);
  EXPECT_EQ(waited(), 61);
  // A download that ended without the file keeps the count.
  transfer_.OnFileDownloadCompleted(entry, 0);
  EXPECT_EQ(waited(), 121);
}

// A download that failed against what stood on disk (its folder removed
// before the file was moved into place) no longer holds the file back once
// that state is forgotten, as a removal that brings the file again does,
// while another file's failure still waits; the count of failures in a row
// stays, so that a file failing again for a cause of its own backs off.
TEST_F(BaseTransferDownloadGateTest, AFailureIsForgottenWithTheDiskStateItFailedAgainst) {
  fake_.Set(TransferSettings::kResetFileErrorInterval, "60");
  SyncFileEntry* entry = fake_.AddFile("gone/f.bin", 1000, 10, 'g', false);
  SyncFileEntry* other = fake_.AddFile("other.bin", 1000, 10, 'o', false);
  transfer_.SetDownloadFailed(other);
  transfer_.SetDownloadFailed(entry);
  ASSERT_FALSE(transfer_.IsEntryBusy(entry));
  LogCapture capture(LogCategory::kCore);
  transfer_.OnDiskStateForgotten(entry);
  EXPECT_TRUE(capture.Contains("reset dl error for " + entry->GetFullPath()));
  EXPECT_TRUE(transfer_.IsEntryBusy(entry));
  EXPECT_FALSE(transfer_.IsEntryBusy(other));
  // Forgetting the state of an entry that never failed changes nothing.
  transfer_.OnDiskStateForgotten(fake_.AddFile("fine.bin", 1000, 10, 'f', false));
  EXPECT_EQ(transfer_.FailedCount(), 1u);
  transfer_.SetDownloadFailed(entry);
  const int64_t failed = clock_.Now();
  while (!transfer_.IsEntryBusy(entry) && clock_.Now() - failed < 10000) {
    clock_.Advance(1);
    transfer_.DisarmResetTask();
    transfer_.ResetFileError();
  }
  EXPECT_EQ(clock_.Now() - failed, 121);
}

// A download that failed on the folder's own disk (a write, a rename into
// place, the download file's creation; EIO, a read-only remount) is the
// storage's fault, not the source's: the file is
// tried again within seconds, each failure in a row doubling the wait up to
// the interval, and the folder is not idle while it waits. Any other
// failure still waits the interval.
TEST_F(BaseTransferDownloadGateTest, AFailedWriteIsTriedAgainSoonAndTheFolderIsNotIdleMeanwhile) {
  fake_.Set(TransferSettings::kResetFileErrorInterval, "60");
  SyncFileEntry* entry = fake_.AddFile("w.bin", 1000, 10, 'w', false);
  ASSERT_FALSE(transfer_.WaitsForWrites());
  bool idleWhileWaiting = false;
  const auto waited = [&](int32_t kind, int32_t systemError) {
    ErrorInfo info;
    info.system_error = systemError;
    transfer_.OnFileDownloadFailed(entry, std::make_shared<FileEntryError>(kind, info), 0);
    const int64_t failed = clock_.Now();
    while (!transfer_.IsEntryBusy(entry) && clock_.Now() - failed < 10000) {
      idleWhileWaiting = idleWhileWaiting || !transfer_.WaitsForWrites();
      clock_.Advance(1);
      transfer_.DisarmResetTask();
      transfer_.ResetFileError();
    }
    return clock_.Now() - failed;
  };
  constexpr int32_t kWrite = BaseFileEntryError::ERROR_WRITE_TO_DISK;
  EXPECT_EQ(waited(kWrite, EIO), 6);
  EXPECT_EQ(waited(kWrite, EIO), 11);
  EXPECT_EQ(waited(kWrite, EROFS), 21);
  EXPECT_EQ(waited(BaseFileEntryError::ERROR_FIX_SUFFIX_FILE, EIO), 41);
  EXPECT_EQ(waited(kWrite, EIO), 41);
  EXPECT_FALSE(idleWhileWaiting);
  // Between tries too, until the file is written.
  EXPECT_TRUE(transfer_.WaitsForWrites());
  transfer_.OnFileDownloadCompleted(entry, 1);
  EXPECT_FALSE(transfer_.WaitsForWrites());
  EXPECT_EQ(waited(kWrite, EDQUOT), 6);
  // The download file that could not be made for its check.
  transfer_.OnFileDownloadCompleted(entry, 1);
  EXPECT_EQ(waited(BaseFileEntryError::ERROR_RECHECK, EROFS), 6);
  // A failure of the source's side waits the interval, and leaves the
  // folder idle.
  transfer_.OnFileDownloadCompleted(entry, 1);
  idleWhileWaiting = false;
  EXPECT_EQ(waited(BaseFileEntryError::ERROR_BAD_FILE_HASH, 0), 61);
  EXPECT_TRUE(idleWhileWaiting);
  // The disk's faults in turn, a full disk among them: "no space" does not
  // mark the file failed (the folder's free-space error holds its downloads
  // instead), and the faults after it keep their short retry, doubling in a
  // row.
  transfer_.OnFileDownloadCompleted(entry, 1);
  idleWhileWaiting = false;
  EXPECT_EQ(waited(kWrite, ENOSPC), 0);
  EXPECT_EQ(waited(kWrite, EIO), 6);
  EXPECT_EQ(waited(kWrite, EROFS), 11);
  EXPECT_EQ(waited(kWrite, ENOSPC), 0);
  EXPECT_EQ(waited(kWrite, EIO), 21);
  EXPECT_FALSE(idleWhileWaiting);
}

// The storage's service answers again after failing for the folder as a
// whole: the files that failed meanwhile are asked for again at once, and
// their counts go, so that the next failure of any waits one interval.
TEST_F(BaseTransferDownloadGateTest, TheServiceAnsweringAgainForgetsEveryFailedDownload) {
  fake_.Set(TransferSettings::kResetFileErrorInterval, "60");
  SyncFileEntry* first = fake_.AddFile("d.bin", 1000, 10, 'd', false);
  SyncFileEntry* again = fake_.AddFile("e.bin", 1000, 10, 'e', false);
  for (int failure = 0; failure < 3; ++failure) {
    transfer_.SetDownloadFailed(again);
    clock_.Advance(1000);
    transfer_.DisarmResetTask();
    transfer_.ResetFileError();
  }
  transfer_.SetDownloadFailed(first);
  transfer_.SetDownloadFailed(again);
  ASSERT_FALSE(transfer_.IsEntryBusy(first));
  ASSERT_FALSE(transfer_.IsEntryBusy(again));

  LogCapture capture(LogCategory::kCore);
  transfer_.ForgetDownloadFailures();
  EXPECT_TRUE(transfer_.IsEntryBusy(first));
  EXPECT_TRUE(transfer_.IsEntryBusy(again));
  EXPECT_EQ(transfer_.FailedCount(), 0u);
  EXPECT_TRUE(capture.Contains("answers again, 2 failed downloads asked for again"));

  // The fourth failure in a row of e.bin waits the first interval.
  transfer_.SetDownloadFailed(again);
  const int64_t failed = clock_.Now();
  while (!transfer_.IsEntryBusy(again) && clock_.Now() - failed < 10000) {
    clock_.Advance(1);
    transfer_.DisarmResetTask();
    transfer_.ResetFileError();
  }
  EXPECT_EQ(clock_.Now() - failed, 61);
}

TEST_F(BaseTransferDownloadGateTest, ANewEntryWhereAFailedOneWasDownloadsAndTheDeadKeyGoes) {
  SyncFileEntry* entry = fake_.AddFile("b.bin", 1000, 10, 'h', false);
  transfer_.SetDownloadFailed(entry);
  ASSERT_FALSE(transfer_.IsEntryBusy(entry));
  // Another identity at the same address, as a new entry there would show.
  entry->SetTime(20);
  EXPECT_TRUE(transfer_.IsEntryBusy(entry));

  transfer_.DisarmResetTask();
  LogCapture capture(LogCategory::kCore);
  transfer_.ResetFileError();
  EXPECT_EQ(transfer_.FailedCount(), 0u);
  EXPECT_FALSE(capture.Contains("reset dl error for"));
  EXPECT_FALSE(transfer_.ResetTaskArmed());
  // Its own failure is held from now on.
  transfer_.SetDownloadFailed(entry);
  EXPECT_FALSE(transfer_.IsEntryBusy(entry));
}

// A download failed, then the entry took another version: the peer's next
// one replaced it, or a scan took the file's own change (after which the
// merge may bring back the very version that failed, as after a download
// begun before the first scan had indexed the changed file). The failure
// was of what the entry held then: it is forgotten at once, while another
// file's failure still waits for the periodic reset.
TEST_F(BaseTransferDownloadGateTest, AFailureIsForgottenWhenItsEntryTakesAnotherVersion) {
  struct Case {
    const char* what;
    std::function<void(SyncFileEntry*)> change;
  };
  const Case cases[] = {
      {"a peer's version replaced it",
       [&](SyncFileEntry* entry) {
         const SyncFileEntry copy(*entry);
         transfer_.OnEntryReplaced(entry, const_cast<SyncFileEntry*>(&copy));
       }},
      {"its torrent took a peer's newer entry",
       [&](SyncFileEntry* entry) {
         const SyncFileEntry before(*entry);
         transfer_.OnEntryReplaced(&before, entry);
       }},
      {"a scan took its file's change",
       [&](SyncFileEntry* entry) { transfer_.OnLocalFileUpdated(entry); }},
      {"a scan added its file", [&](SyncFileEntry* entry) { transfer_.OnLocalFileAdded(entry); }},
  };
  SyncFileEntry* other = fake_.AddFile("other.bin", 1000, 10, 'o', false);
  transfer_.SetDownloadFailed(other);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SyncFileEntry* entry = fake_.AddFile("v" + std::to_string(n++), 1000, 10, 'v', false);
    ErrorInfo error;
    transfer_.OnFileDownloadFailed(
        entry, std::make_shared<FileEntryError>(BaseFileEntryError::ERROR_FILE_CHANGED, error), 0);
    ASSERT_FALSE(transfer_.IsEntryBusy(entry));
    LogCapture capture(LogCategory::kCore);
    c.change(entry);
    EXPECT_TRUE(capture.Contains("reset dl error for " + entry->GetFullPath()));
    // The same version as the one that failed, back from the peer.
    EXPECT_TRUE(transfer_.IsEntryBusy(entry));
  }
  EXPECT_EQ(transfer_.FailedCount(), 1u);
  EXPECT_FALSE(transfer_.IsEntryBusy(other));
}

// A download can end with an error object that holds no failure (no kind,
// no error): it is not a failure, so the file is not held back, nothing is
// reported, and it is asked for again. An error object of no kind that
// carries an error is one.
TEST_F(BaseTransferDownloadGateTest, ADownloadEndedWithoutAnErrorIsNotRecordedAsAFailure) {
  struct Case {
    const char* what;
    ErrorInfo error;
    bool failed;
  };
  const Case cases[] = {
      {"no error", ErrorInfo(), false},
      {"a read error without a system error", ErrorInfo(SE_FS_FILE_CHANGED), true},
      {"a system error", ErrorInfo::FromSystemError(EIO), true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SyncFileEntry* entry = fake_.AddFile("n" + std::to_string(n++), 1000, 10, 'n', false);
    LogCapture capture(LogCategory::kCore);
    transfer_.OnFileDownloadFailed(entry, std::make_shared<FileEntryError>(c.error), 0);
    EXPECT_EQ(transfer_.IsEntryBusy(entry), !c.failed);
    EXPECT_EQ(capture.Contains("Error downloading file " + entry->GetFullPath()), c.failed);
    EXPECT_EQ(capture.Contains("ended without an error"), !c.failed);
    EXPECT_EQ(capture.Contains("torrent error: "), c.failed);
  }
}

TEST_F(BaseTransferDownloadGateTest, AFileTooBigIsRecordedAndToldOnce) {
  GateEvents events;
  ASSERT_TRUE(transfer_.AddListener({&events, "events"}));
  SyncFileEntry* first = fake_.AddFile("big1", 1000, 10, 'h', false);
  SyncFileEntry* second = fake_.AddFile("big2", 1000, 10, 'h', false);
  ErrorInfo error;
  error.system_error = EFBIG;
  LogCapture capture(LogCategory::kCore);
  transfer_.OnFileDownloadFailed(first, std::make_shared<FileEntryError>(error), 0);
  transfer_.OnFileDownloadFailed(second, std::make_shared<FileEntryError>(error), 0);
  EXPECT_FALSE(transfer_.IsEntryBusy(first));
  EXPECT_FALSE(transfer_.IsEntryBusy(second));
  EXPECT_EQ(capture.CountContaining("Error downloading file"), 2u);
  std::vector<std::string> told;
  for (const std::string& event : events.events) {
    if (event.rfind("OnFile", 0) == 0) told.push_back(event);
  }
  EXPECT_EQ(told, (std::vector<std::string>{"OnFileTooBig:big1", "OnFileDownloadFailed:big1",
                                            "OnFileDownloadFailed:big2"}));
  transfer_.RemoveListener(&events);
}

TEST_F(BaseTransferDownloadGateTest, APermissionFailureRecordsItsKindOnTheEntry) {
  struct Case {
    int32_t systemError;
    uint32_t kind;
  };
  // 13 and the lock's own number have kinds; another number records none.
  const Case cases[] = {{EACCES, 2}, {SyncFileEntry::kLockedSystemError, 1}, {EIO, 0}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.systemError);
    SyncFileEntry* entry = fake_.AddFile("p" + std::to_string(n++), 1000, 10, 'h', false);
    ErrorInfo error;
    error.system_error = c.systemError;
    transfer_.OnFileDownloadFailed(entry, std::make_shared<FileEntryError>(error), 0);
    EXPECT_FALSE(transfer_.IsEntryBusy(entry));
    EXPECT_EQ(entry->HasFSErrorOfKind(2), c.kind == 2);
    EXPECT_EQ(entry->HasFSErrorOfKind(1), c.kind == 1);
  }
}

TEST_F(BaseTransferDownloadGateTest, APeersPieceReportReachesItsAvailabilityWithItsCheckValue) {
  // 20 pieces: a bitfield of 4 bytes, of which the check value hashes 3.
  SyncFileEntry* entry = fake_.AddFile("pieces.bin", 20 * 16384, 10, 'h', false);
  ASSERT_EQ(entry->GetTotalPieces(), 20u);
  const std::shared_ptr<SyncPeer> peer = transfer_.AddPeer();
  auto owned = std::make_unique<FullFilesAvailability>(fake_.Controller().GetSharePtr());
  FullFilesAvailability* availability = owned.get();
  peer->SetAvailability(std::move(owned));
  const uint8_t bitmap[4] = {0xE0, 0x00, 0x00, 0x00};
  transfer_.UpdatePeerFileInfo(*peer, entry, 3, bitmap);
  const FileAvailabilityRecord& record = availability->GetOrCreateRecord(*entry);
  EXPECT_EQ(record.GetHave(), 3u);
  const HashProvider& provider = fake_.Controller().GetShare().GetHashProvider();
  EXPECT_EQ(record.GetPiecesDigest(),
            AvailabilityInfo::PiecesDigestOf(ByteVector(bitmap, 3), provider));
  EXPECT_NE(record.GetPiecesDigest(),
            AvailabilityInfo::PiecesDigestOf(ByteVector(bitmap, 4), provider));
  EXPECT_EQ(transfer_.StatsReason(), "UpdatePeerFileInfo");

  struct Case {
    bool reference;
    uint32_t have;
    bool marked;
  };
  // Only a reference peer holding it whole gives the entry a remote copy.
  for (const Case c : {Case{false, 20, false}, Case{true, 19, false}, Case{true, 20, true}}) {
    SCOPED_TRACE(std::to_string(c.reference) + " " + std::to_string(c.have));
    peer->SetPriorityServer(c.reference);
    transfer_.UpdatePeerFileInfo(*peer, entry, c.have, nullptr);
    EXPECT_EQ(entry->HasFlag(1, SyncFileEntry::kHasRemoteCopy), c.marked);
    EXPECT_EQ(availability->GetOrCreateRecord(*entry).GetPiecesDigest(), 0u);
  }
}

}  // namespace
