// What every torrent kind shares: the binding to its entry, the state
// machine, the first error, the kind rules, the transfer path, the space a
// download needs, the inactivity time-out and the check of a seeded file.

#include "torrent/BaseTorrentFile.h"

#include <gtest/gtest.h>
#include <utime.h>

#include <memory>
#include <string>
#include <vector>

#include "core/CoreLock.h"
#include "core/FileEntryError.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileInfo.h"
#include "fs/SyncFilesController.h"
#include "logging/LogCategory.h"
#include "support/FakeFilesController.h"
#include "support/FakeTorrent.h"
#include "support/LogCapture.h"

namespace {

// Entries and the files written for them share this modification time, so a test that wants a time
// mismatch has to add to it: 1700000007 against 1700000000 in the seeding test.
constexpr int64_t kBaseMTime = 1700000000;

// Each test runs on its own thread as if it were the core thread, holding the core lock from
// construction to destruction. The bodies can therefore call torrents and entries directly,
// without queueing work or waiting.
class BaseTorrentFileTest : public testing::Test {
 protected:
  BaseTorrentFileTest() { fake_.Install(); }

  // A torrent bound to a new entry at path.
  std::shared_ptr<FakeTorrent> Bound(const std::string& path, uint64_t size, bool onDisk) {
    SyncFileEntry* entry = fake_.AddFile(path, size, kBaseMTime, 'h', onDisk);
    // The name passed here is only a placeholder: Init gives the torrent its entry's full path as
    // its name.
    auto torrent = std::make_shared<FakeTorrent>("unbound");
    torrent->Init(entry, fake_.Shared(), nullptr);
    return torrent;
  }

  // Declared before fake_ on purpose. Members are built in order and destroyed in reverse, so the
  // lock is held before the controller is created and installed, and is released only after it is
  // gone.
  ScopedCoreLock lock_;
  FakeFilesController fake_;
};

TEST_F(BaseTorrentFileTest, InitBindsTheTorrentToItsEntryAndFolder) {
  // The capture starts before the torrent is built, because the "created" line is logged while it
  // is being set up.
  LogCapture log(LogCategory::kFiles);
  SyncFileEntry* entry = fake_.AddFile("dir/f.bin", 5000, kBaseMTime, 'h', true);
  // The piece counts go on the entry before the torrent is bound to it, so that the torrent can
  // report 3 pieces and work out a piece size from them.
  entry->SetTotalPieces(3);
  entry->SetHavePieces(3);
  FakeTorrent torrent("unbound");
  torrent.Init(entry, fake_.Shared(), nullptr);
  EXPECT_EQ(torrent.GetName(), entry->GetFullPath());
  EXPECT_EQ(torrent.GetEntryRef().Get(), entry);
  EXPECT_TRUE(entry->IsTorrentActive());
  ASSERT_NE(torrent.GetTargetEntry(), nullptr);
  EXPECT_NE(torrent.GetTargetEntry().get(), entry) << "a detached copy";
  EXPECT_EQ(torrent.GetTargetEntry()->GetSize(), 5000u);
  EXPECT_EQ(torrent.GetPieceCount(), 3u);
  // 5000 bytes in 3 pieces need at least 1667 bytes each. 1024 would cover only 3072 bytes, while
  // 2048 covers 6144, leaving the last piece short.
  EXPECT_EQ(torrent.GetPieceSize(), 2048u) << "the power of two that covers 5000 in 3 pieces";
  EXPECT_TRUE(torrent.IsSeedSide());
  EXPECT_EQ(torrent.GetPriority(), -1);
  EXPECT_EQ(torrent.GetFilesController(), &fake_.Controller());
  EXPECT_TRUE(log.Contains("[" + entry->GetFullPath() + "]: created"));
}

TEST_F(BaseTorrentFileTest, StateNamesAndChanges) {
  // The last two rows lie just outside the known states, one past each end: an unknown number must
  // still give a name rather than read beyond the names.
  const std::vector<std::pair<int32_t, const char*>> names = {
      {0, "INVALID"},      {1, "LOAD"},     {2, "LOADED"},
      {3, "REC_METADATA"}, {4, "LOOKUP_LOCAL_COPY"},
      {5, "RECHECK"},      {6, "DOWNLOAD"}, {7, "STATE_VERIFY_DATA"},
      {8, "POST_DOWNLOAD_WORK"},
      {9, "SEED"},         {10, "INVALID"}, {-1, "INVALID"}};
  for (const auto& [state, name] : names) {
    EXPECT_STREQ(BaseTorrentFile::StateName(state), name) << state;
  }
  LogCapture log(LogCategory::kFiles);
  FakeTorrent torrent("/s");
  torrent.SetState(BaseTorrentFile::LOAD);
  torrent.SetState(BaseTorrentFile::LOAD);
  torrent.SetState(BaseTorrentFile::DOWNLOAD);
  EXPECT_EQ(torrent.GetState(), BaseTorrentFile::DOWNLOAD);
  // Three calls give two lines: entering LOAD, then LOAD to DOWNLOAD. The repeated LOAD changes
  // nothing.
  EXPECT_EQ(log.CountContaining("change state from"), 2u) << "the same state logs nothing";
  EXPECT_TRUE(log.Contains("[/s]: change state from \"LOAD\" to \"DOWNLOAD\""));
}

TEST_F(BaseTorrentFileTest, TheFirstErrorAndTheFirstFileSystemErrorAreKept) {
  FakeTorrent torrent("/e");
  EXPECT_EQ(torrent.GetErrorCode(), 0u);
  EXPECT_EQ(torrent.GetErrorName(), "");
  torrent.SetFileError(BaseFileEntryError::ERROR_FILE_CHANGED);
  // This later time-out must not replace the file error, since the first failure is the cause
  // worth reporting.
  torrent.SetError(std::make_shared<TimeoutTorrentError>());
  EXPECT_EQ(torrent.GetErrorKind(), BaseFileEntryError::ERROR_FILE_CHANGED);
  EXPECT_EQ(torrent.GetErrorName(), "ERROR_FILE_CHANGED");
  EXPECT_NE(torrent.GetErrorCode(), 0u);

  // An error code of 0 means no error, so this call must not take up the slot. The next one, {12,
  // 3}, is then the first real error and stays when {18, 4} follows.
  torrent.SetFsError(FileEntryFSError{0, -1});
  torrent.SetFsError(FileEntryFSError{12, 3});
  torrent.SetFsError(FileEntryFSError{18, 4});
  EXPECT_EQ(torrent.GetFsError(), (FileEntryFSError{12, 3}));
}

TEST_F(BaseTorrentFileTest, ADirectV3TorrentAlsoServesV2Requests) {
  struct Case {
    int32_t type;
    int32_t asked;
    bool compatible;
  };
  // Compatibility runs one way: V3 answers a V2 request, but V2 does not answer a V3 one. The
  // other rows show that a kind otherwise has to match exactly.
  const Case cases[] = {
      {BaseTorrentFile::kKindDirectV3, BaseTorrentFile::kKindDirectV2, true},
      {BaseTorrentFile::kKindDirect, BaseTorrentFile::kKindDirectV2, false},
      {BaseTorrentFile::kKindDirectV2, BaseTorrentFile::kKindDirectV3, false},
      {BaseTorrentFile::kKindDirectV2, BaseTorrentFile::kKindDirectV2, true},
      {BaseTorrentFile::kKindFile, BaseTorrentFile::kKindFile, true},
      {BaseTorrentFile::kKindFile, BaseTorrentFile::kKindDirect, false},
  };
  for (const Case& c : cases) {
    const FakeTorrent torrent("/k", c.type);
    EXPECT_EQ(torrent.IsTypeCompatible(c.asked), c.compatible) << c.type << " asked " << c.asked;
  }
}

TEST_F(BaseTorrentFileTest, TheTransferPathIsTheDownloadFileUnlessWrittenInPlace) {
  SyncFileEntry* entry = fake_.AddFile("t.bin", 100, kBaseMTime, 'h', false);
  // The base's own answer, not the fake's.
  class PathTorrent : public FakeTorrent {
   public:
    using FakeTorrent::FakeTorrent;
    // The qualified call bypasses virtual dispatch. Without this override the test would get the
    // answer FakeTorrent supplies.
    std::string GetTransferPath() const override { return BaseTorrentFile::GetTransferPath(); }
  };
  PathTorrent torrent("/t");
  torrent.Init(entry, fake_.Shared(), nullptr);
  EXPECT_EQ(torrent.GetTransferPath(), entry->GetDownloadPath(fake_.Share()));
  torrent.SetWritesInPlace(true);
  // An empty path tells callers that there is no separate download file.
  EXPECT_EQ(torrent.GetTransferPath(), "");
}

TEST_F(BaseTorrentFileTest, TheSpaceADownloadNeeds) {
  SyncFileEntry* whole = fake_.AddFile("whole.bin", 100, kBaseMTime, 'h', true);
  SyncFileEntry* missing = fake_.AddFile("missing.bin", 100, kBaseMTime, 'h', false);
  EXPECT_EQ(BaseTorrentFile::GetBytesNeededOnDisk(*whole), 0u);
  EXPECT_EQ(BaseTorrentFile::GetBytesNeededOnDisk(*missing), 100u);
  // The version on disk stays beside the download until it is replaced.
  const std::string path = fake_.Folder() / "missing.bin";
  // The old version must be on disk before its information is read below, and the entry counts it
  // only once that information is set on it: 100 bytes to download plus 40 already there make 140.
  fake_.WriteFile("missing.bin", std::string(40, 'o'), kBaseMTime);
  missing->SetPVInfo(PVInfo::FromFileInfo(SyncFileInfo::CreateLocal(path), fake_.Share()),
                     fake_.Share());
  EXPECT_EQ(BaseTorrentFile::GetBytesNeededOnDisk(*missing), 140u);
}

TEST_F(BaseTorrentFileTest, AnInactiveTorrentTimesOutOnceUnlessSeedingOrUnset) {
  struct Case {
    int32_t state;
    bool active;
    bool timesOut;
  };
  const Case cases[] = {
      {BaseTorrentFile::DOWNLOAD, false, true},  {BaseTorrentFile::DOWNLOAD, true, false},
      {BaseTorrentFile::SEED, false, false},     {BaseTorrentFile::INVALID, false, false},
      {BaseTorrentFile::RECHECK, false, true},
  };
  for (const Case& c : cases) {
    FakeTorrent torrent("/i", BaseTorrentFile::kKindFile, c.state);
    torrent.active = c.active;
    torrent.CheckInactivityTimeout();
    // The repeated call must leave the outcome as it was: a timed-out torrent keeps its error, and
    // an exempt one still has none.
    torrent.CheckInactivityTimeout();
    EXPECT_EQ(torrent.GetErrorKind() == BaseFileEntryError::ERROR_INACTIVE_TIMEOUT, c.timesOut)
        << c.state << (c.active ? " active" : " inactive");
  }
}

TEST_F(BaseTorrentFileTest, ASeededFileThatChangedRaisesFileChanged) {
  struct Case {
    const char* name;
    ErrorInfo readError;
    int64_t size;   // what the file on disk holds; -1 none
    int64_t mtime;  // its modification time
    bool changed;
    const char* line;
  };
  // HTTP 412 is Precondition Failed: the read was conditional and the file no longer met the
  // condition.
  ErrorInfo precondition;
  precondition.http_code = 412;
  // In the second and third rows the file on disk still matches the entry, so the read error alone
  // has to be enough to report a change. The later rows have no read error and depend on comparing
  // size and time.
  const Case cases[] = {
      {"the same file", ErrorInfo(), 100, kBaseMTime, false, nullptr},
      {"a failed precondition", precondition, 100, kBaseMTime, true,
       "file updated while seeding: "},
      {"a vanished file", ErrorInfo::FromSystemError(ENOENT), 100, kBaseMTime, true,
       "file updated while seeding (can't get state to compare)"},
      {"another size", ErrorInfo(), 101, kBaseMTime, true,
       "file updated while seeding, current state: "},
      {"another time", ErrorInfo(), 100, kBaseMTime + 7, true,
       "file updated while seeding, current state: "},
      {"no file to look at", ErrorInfo(), -1, kBaseMTime, true,
       "file updated while seeding (can't get state to compare)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A fresh name for each row gives it its own entry and file, so nothing left by an earlier row
    // can affect the result.
    const std::string name = "seed" + std::to_string(n++) + ".bin";
    auto torrent = Bound(name, 100, true);
    // The file is written before CreateLocal looks at the path, so the information describes this
    // row's size and time. With -1 nothing is written, and there is no state to compare.
    if (c.size >= 0) fake_.WriteFile(name, std::string(static_cast<size_t>(c.size), 's'), c.mtime);
    LogCapture log(LogCategory::kFiles);
    const SyncFileInfo info = SyncFileInfo::CreateLocal(fake_.Folder() / name);
    EXPECT_EQ(torrent->CheckSeedFileUnchanged(info, c.readError), c.changed) << c.name;
    EXPECT_EQ(torrent->GetErrorKind() == BaseFileEntryError::ERROR_FILE_CHANGED, c.changed)
        << c.name;
    if (c.line != nullptr) {
      EXPECT_TRUE(log.Contains(c.line)) << c.name;
    }
  }
  // A read without a path to look at says nothing.
  auto torrent = Bound("nopath.bin", 100, true);
  // Unlike the row with no file, this information names no path at all, so it proves nothing about
  // the file and must not stop the seeding.
  EXPECT_FALSE(torrent->CheckSeedFileUnchanged(SyncFileInfo::CreateEmpty(), ErrorInfo()));
  EXPECT_EQ(torrent->GetErrorKind(), 0);
}

TEST_F(BaseTorrentFileTest, ARemovedTorrentIsIdleOnlyWithoutIoReferences) {
  FakeTorrent torrent("/r");
  torrent.AddIoRef();
  // Removal alone is not enough while a job still holds a reference; the torrent becomes idle only
  // when that reference is given back.
  torrent.Remove("gone");
  EXPECT_FALSE(torrent.IsRemovedAndIdle());
  torrent.ReleaseIoRef();
  EXPECT_TRUE(torrent.IsRemovedAndIdle());
}

TEST_F(BaseTorrentFileTest, APriorityChangeIsLoggedOnce) {
  LogCapture log(LogCategory::kFiles);
  FakeTorrent torrent("/p");
  torrent.SetPriority(3);
  torrent.SetPriority(3);
  EXPECT_EQ(torrent.GetPriority(), 3);
  // The starting value is the lowest 32-bit integer, which marks a priority never set; a torrent
  // bound by Init reports -1 instead. The second call with 3 logs nothing.
  EXPECT_EQ(log.CountContaining("change prio from -2147483648 to 3"), 1u);
}

}  // namespace
