#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/CoreClock.h"
#include "core/PeerID.h"
#include "core/TransferSettings.h"
#include "fs/FSBridge.h"
#include "fs/FileEntryFSError.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileInfo.h"
#include "fs/SyncFilesController.h"
#include "fs/posix/FSBridgeImpl.h"
#include "fs/storage/ConversionTableStorage.h"
#include "fs/storage/ErrorStorage.h"
#include "fs/storage/FSAclStorage.h"
#include "fs/storage/FileIDStorage.h"
#include "fs/storage/HaveBitfieldStorage.h"
#include "fs/storage/PeerIDStorage.h"
#include "fs/storage/SyncDb.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "support/FakeFilesController.h"
#include "support/IndexingFolder.h"
#include "support/LogCapture.h"
#include "support/RunSqlite3.h"
#include "support/TempFolder.h"
#include "util/linux/FileTimes.h"

namespace {

SyncFileId IdOnDisk(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(stat(path.c_str(), &status), 0);
  return {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
}

std::string Text(const SyncFileId& id) {
  return std::to_string(id.id_high) + ":" + std::to_string(id.id_low);
}

// Replaces the file under the same name by another one (a new inode) with
// the same size and modification time.
void ReplaceKeepingVersion(IndexingFolder& folder, const std::string& name, uint32_t seed,
                           int64_t mtime) {
  const std::string other = folder.WriteFile(name + ".new", 50000, seed, mtime);
  ASSERT_EQ(std::rename(other.c_str(), (folder.Folder() / name).c_str()), 0);
}

struct IdState {
  SyncFileId onEntry;
  std::string row;
  bool rowQueued = false;
};

IdState IdsOf(IndexingFolder& folder, const std::string& name, const SyncFileId& id) {
  IdState state;
  folder.OnCore([&] {
    SyncFilesController& controller = folder.Controller();
    state.onEntry = controller.FindEntry(name)->GetFileId();
    const SyncDb::QueuedValue row =
        controller.database->GetQueuedKeyValue(SyncDb::kFileId, FileIDStorage::KeyOf(id));
    state.row.assign(row.value.begin(), row.value.end());
    state.rowQueued = !row.notQueued;
  });
  return state;
}

// The modification second of the files these tests index.
constexpr int64_t kSecond = 1700000000;

// "a.bin" of 50,000 bytes and the given modification second, hashed into the
// tree; its full path.
std::string IndexedFile(IndexingFolder& folder, int64_t mtime) {
  const std::string path = folder.WriteFile("a.bin", 50000, 1, mtime);
  folder.QueueNewEntry("a.bin");
  EXPECT_TRUE(folder.WaitIdle());
  return path;
}

// Another file of the same size and second renamed onto "a.bin".
void RenameOntoIt(IndexingFolder& folder, const std::string& /*path*/) {
  ReplaceKeepingVersion(folder, "a.bin", 2, kSecond);
}

// A look at "a.bin" as a scan makes it: whether it must be indexed.
bool MustIndexOnLook(IndexingFolder& folder, const std::string& path) {
  bool mustIndex = false;
  folder.OnCore([&] {
    SyncFilesController& controller = folder.Controller();
    mustIndex = controller.CheckEntryUpdatedOnDiskAndVerifyFileID(controller.FindEntry("a.bin"),
                                                                  controller.GetFileInfo(path, 0));
  });
  return mustIndex;
}

TEST(SyncFilesControllerFileIdsTest, AFileReplacedUnderItsNameIsNoticedByItsFileId) {
  IndexingFolder folder;
  folder.Set(TransferSettings::kFsQueryFileId, "true");
  folder.OnCore([&] { folder.Controller().OnFsQueryFileIdChanged(std::nullopt); });
  const std::string path = folder.WriteFile("a.bin", 50000, 1, 1700000000);
  const SyncFileId first = IdOnDisk(path);
  LogCapture log(0xFFFFFFFF);
  folder.QueueNewEntry("a.bin");
  ASSERT_TRUE(folder.WaitIdle());
  EXPECT_TRUE(log.Contains("FC[T]: assign file_id " + Text(first) + " to entry with path"));
  IdState state = IdsOf(folder, "a.bin", first);
  EXPECT_EQ(state.onEntry, first);
  EXPECT_EQ(state.row, "a.bin");

  ReplaceKeepingVersion(folder, "a.bin", 2, 1700000000);
  const SyncFileId second = IdOnDisk(path);
  ASSERT_NE(second, first);
  bool mustIndex = false;
  folder.OnCore([&] {
    SyncFilesController& controller = folder.Controller();
    mustIndex = controller.CheckEntryUpdatedOnDiskAndVerifyFileID(controller.FindEntry("a.bin"),
                                                                  controller.GetFileInfo(path, 0));
  });
  EXPECT_TRUE(mustIndex) << "same size and time, but another file";
  ASSERT_TRUE(folder.WaitIdle());
  EXPECT_TRUE(log.Contains("file_id has been changed. current: " + Text(second) +
                           ", expected: " + Text(first)));
  state = IdsOf(folder, "a.bin", second);
  EXPECT_EQ(state.onEntry, second);
  EXPECT_EQ(state.row, "a.bin");
  EXPECT_TRUE(IdsOf(folder, "a.bin", first).row.empty()) << "the old id's row is deleted";

  // Indexed again: the new content's hash.
  const uint64_t before = folder.Controller().GetBytesRead();
  folder.QueueNewEntry("a.bin");
  ASSERT_TRUE(folder.WaitIdle());
  EXPECT_EQ(folder.Controller().GetBytesRead() - before, 50000u);
}

// With file ids off no id is stored, but the stamp the agent saw when it
// hashed the file still tells another file under the same size and time.
TEST(SyncFilesControllerFileIdsTest, WithFileIdsOffNothingIsKept) {
  IndexingFolder folder;
  const std::string path = folder.WriteFile("a.bin", 50000, 1, 1700000000);
  const SyncFileId first = IdOnDisk(path);
  LogCapture log(0xFFFFFFFF);
  folder.QueueNewEntry("a.bin");
  ASSERT_TRUE(folder.WaitIdle());
  EXPECT_FALSE(log.Contains("assign file_id"));
  IdState state = IdsOf(folder, "a.bin", first);
  EXPECT_FALSE(state.onEntry.IsValid());
  EXPECT_FALSE(state.rowQueued);

  ReplaceKeepingVersion(folder, "a.bin", 2, 1700000000);
  bool mustIndex = false;
  folder.OnCore([&] {
    SyncFilesController& controller = folder.Controller();
    mustIndex = controller.CheckEntryUpdatedOnDiskAndVerifyFileID(controller.FindEntry("a.bin"),
                                                                  controller.GetFileInfo(path, 0));
  });
  EXPECT_TRUE(mustIndex) << "same size and time, but another file";
  EXPECT_FALSE(log.Contains("file_id has been changed"));
  EXPECT_TRUE(log.Contains("has its size and time on disk but not the stamp it had"));
  EXPECT_FALSE(IdsOf(folder, "a.bin", IdOnDisk(path)).rowQueued);
}

// Rewrites in place of the same size whose times are set back keep size and
// modification second; a rename onto the file brings another inode. Each is
// seen by the stamp of the file's last hashing, at a first look after a
// start too (the stamp then taken from the file as its entry says), and the
// file is read again: its new content reaches the entry. A file left alone
// is never read again.
TEST(SyncFilesControllerFileIdsTest, AFileChangedUnderItsSizeAndTimeIsIndexedAgain) {
  const auto rewriteInPlace = [](const std::string& path, long nanoseconds) {
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string bytes(4096, 'x');
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    close(fd);
    const struct timespec times[2] = {{kSecond, 0}, {kSecond, nanoseconds}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  const struct {
    const char* name;
    bool firstLookAfterStart;  // the stamp is not the hashing's but a look's
    std::function<void(IndexingFolder&, const std::string&)> change;
    bool indexed;
  } cases[] = {
      {"left alone", false, nullptr, false},
      {"renamed onto", false, RenameOntoIt, true},
      {"rewritten, its time set back to the very nanosecond", false,
       [&](IndexingFolder&, const std::string& path) { rewriteInPlace(path, 0); }, true},
      {"rewritten, its second kept with new nanoseconds", false,
       [&](IndexingFolder&, const std::string& path) { rewriteInPlace(path, 250000000); }, true},
      {"renamed onto after a start", true, RenameOntoIt, true},
      {"left alone after a start", true, nullptr, false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    IndexingFolder folder;
    const std::string path = IndexedFile(folder, kSecond);
    ByteVector hashBefore;
    const auto check = [&] { return MustIndexOnLook(folder, path); };
    folder.OnCore([&] {
      SyncFileEntry* entry = folder.Controller().FindEntry("a.bin");
      hashBefore = entry->GetHashVector();
      if (test.firstLookAfterStart) folder.Controller().ForgetDiskStamp(entry);
    });
    if (test.firstLookAfterStart) {
      EXPECT_FALSE(check()) << "the first look takes the stamp";
    }
    if (test.change) test.change(folder, path);
    EXPECT_EQ(check(), test.indexed);

    const uint64_t before = folder.Controller().GetBytesRead();
    folder.QueueNewEntry("a.bin");
    ASSERT_TRUE(folder.WaitIdle());
    EXPECT_EQ(folder.Controller().GetBytesRead() - before, test.indexed ? 50000u : 0u);
    ByteVector hashAfter;
    folder.OnCore([&] { hashAfter = folder.Controller().FindEntry("a.bin")->GetHashVector(); });
    EXPECT_EQ(hashAfter != hashBefore, test.indexed);
    EXPECT_FALSE(check()) << "the new state is the one recorded";
  }
}

// A look at the file while a peer's next version downloads beside it is
// no reason to index it, and leaves the stamp of the file still there: the
// download's completion asks whether what it replaces is the version
// indexed, and a same-size edit with its time set back made before the look
// is still told from that version (it was taken for it, and deleted with
// the archive off, once the look had dropped the stamp).
TEST(SyncFilesControllerFileIdsTest, ALookDuringADownloadKeepsTheStampOfTheFileThere) {
  for (const bool edited : {true, false}) {
    SCOPED_TRACE(edited ? "edited before the look" : "left alone");
    IndexingFolder folder;
    const std::string path = IndexedFile(folder, kSecond);
    if (edited) RenameOntoIt(folder, path);
    PVInfo indexed;
    indexed.type = SyncFileEntry::kTypeFile;
    indexed.size = 50000;
    indexed.mtime = kSecond;
    uint64_t entryNumber = 0;
    folder.OnCore([&] {
      SyncFileEntry* entry = folder.Controller().FindEntry("a.bin");
      entryNumber = entry->GetInode();
      // The peer's next version, none of its pieces here yet; the disk's
      // version recorded as what it replaces.
      entry->SetHavePieces(0);
      entry->SetPVInfo(indexed, folder.Controller().GetShare());
    });
    EXPECT_FALSE(MustIndexOnLook(folder, path));
    EXPECT_EQ(folder.Controller().StandsAsRecorded(entryNumber, path, indexed), !edited);
  }
}

// A file replaced while the agent was down has no stamp of this run to
// differ from: its inode change time after the entries were last saved says
// that its entry cannot tell what it holds. One left alone since is taken as
// its entry says, and a file the agent renamed itself is not read again.
TEST(SyncFilesControllerFileIdsTest, AFileReplacedWhileTheAgentWasDownIsIndexedAgain) {
  const struct {
    const char* name;
    std::function<void(IndexingFolder&, const std::string&)> change;
    bool renamedHere;
    bool indexed;
  } cases[] = {
      {"left alone", nullptr, false, false},
      {"renamed onto", RenameOntoIt, false, true},
      {"renamed by this agent", nullptr, true, false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    IndexingFolder folder;
    const std::string path = IndexedFile(folder, kSecond);
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    // Saved after the hashing; a change comes later still.
    timespec saved = status.st_ctim;
    if (!test.change) saved.tv_sec += 1;
    folder.OnCore([&] {
      SyncFilesController& controller = folder.Controller();
      SyncFileEntry* entry = controller.FindEntry("a.bin");
      // A start: nothing seen in this run yet.
      controller.ForgetDiskStamp(entry);
      controller.NoteEntriesSavedAt(saved);
      if (test.renamedHere) controller.TakeNextDiskStamp(entry);
    });
    if (test.change) test.change(folder, path);
    if (test.renamedHere) {
      // The change time a rename moves.
      const struct timespec times[2] = {{kSecond, 0}, {kSecond, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    EXPECT_EQ(MustIndexOnLook(folder, path), test.indexed);
  }
}

// After a start, a file changed on disk since the last save is hashed
// again. When that finds the version its entry records (this agent's own or
// one it downloaded), nothing changed: the entry stands as it was, with its
// owner, time and otime, and is not published as a new local version. A
// peer's version that took the entry's place during the hashing is newer
// than the bytes on disk and stays, to be downloaded.
TEST(SyncFilesControllerFileIdsTest, AHashingAfterAStartThatFindsTheRecordedVersionMakesNoNewOne) {
  const struct {
    const char* name;
    bool downloaded;           // the entry's version is a peer's
    bool peerChangeMeanwhile;  // a peer's newer version arrives during the hashing
    bool clockAhead;           // the wall clock jumped a day ahead before the hashing
  } cases[] = {
      {"its own version", false, false, false},
      {"its own version, the clock a day ahead", false, false, true},
      {"a version it downloaded", true, false, false},
      {"a version it downloaded, the clock a day ahead", true, false, true},
      {"a peer's change arriving during the hashing", true, true, false},
  };
  const std::string peerBytes(PeerID::kSize, 'P');
  const PeerID peer = PeerID::FromBytes(peerBytes.data(), peerBytes.size());
  const std::string peerHashBytes(20, 'Z');
  const ByteVector peerHash(peerHashBytes.data(), peerHashBytes.size());
  struct Version {
    ByteVector hash;
    int64_t time = 0;
    uint64_t otime = 0;
    uint32_t owner = 0;
    uint32_t havePieces = 0;
    bool forceUpdate = false;
  };
  const auto versionOf = [](IndexingFolder& folder) {
    Version version;
    folder.OnCore([&] {
      const SyncFileEntry* entry = folder.Controller().FindEntry("a.bin");
      version.hash = entry->GetHashVector();
      version.time = entry->GetTime();
      version.otime = entry->GetOTime();
      version.owner = entry->GetOwner();
      version.havePieces = entry->GetHavePieces();
      version.forceUpdate = entry->IsForceUpdate();
    });
    return version;
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    IndexingFolder folder;
    const std::string path = IndexedFile(folder, kSecond);
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    // Saved before the file's last change: its entry cannot vouch for it.
    timespec saved = status.st_ctim;
    saved.tv_sec -= 1;
    folder.OnCore([&] {
      SyncFilesController& controller = folder.Controller();
      SyncFileEntry* entry = controller.FindEntry("a.bin");
      if (test.downloaded) {
        entry->SetOwnerPeerID(peer, controller.GetShare());
        entry->SetTime(kSecond + 50);
      }
      controller.ForgetDiskStamp(entry);
      controller.NoteEntriesSavedAt(saved);
    });
    const Version before = versionOf(folder);
    ASSERT_TRUE(MustIndexOnLook(folder, path)) << "the restart check asks for a hashing";

    const uint64_t read = folder.Controller().GetBytesRead();
    Version peerVersion;
    const int64_t clock = CoreClock::wallTime.load();
    folder.OnCore([&] {
      if (test.clockAhead)
        CoreClock::wallTime.store(std::max<int64_t>(clock, time(nullptr)) + 86400);
      folder.QueueNewEntryOnCore("a.bin");
      if (!test.peerChangeMeanwhile) return;
      SyncFileEntry* entry = folder.Controller().FindEntry("a.bin");
      entry->SetHash(peerHash, entry->GetSize(), entry->GetTotalPieces());
      entry->SetHavePieces(0);
      entry->SetTime(CachedWallClockSeconds() + 100);
      entry->SetOTime(before.otime + 1000);
    });
    if (test.peerChangeMeanwhile) peerVersion = versionOf(folder);
    ASSERT_TRUE(folder.WaitIdle());
    CoreClock::wallTime.store(clock);
    EXPECT_EQ(folder.Controller().GetBytesRead() - read, 50000u) << "hashed again";

    const Version after = versionOf(folder);
    const Version& expected = test.peerChangeMeanwhile ? peerVersion : before;
    EXPECT_EQ(after.hash, expected.hash);
    EXPECT_EQ(after.time, expected.time);
    EXPECT_EQ(after.otime, expected.otime) << "no new version published";
    EXPECT_EQ(after.owner, expected.owner);
    EXPECT_EQ(after.havePieces, expected.havePieces);
    EXPECT_FALSE(after.forceUpdate);
    if (!test.peerChangeMeanwhile) {
      EXPECT_FALSE(MustIndexOnLook(folder, path)) << "the hashed state is the one recorded";
    }
  }
}

// Opens the folder database at path for the controller, with the share's
// storages on it as a start leaves them. Core thread.
void OpenDatabase(SyncFilesController& controller, const std::string& path) {
  ShareContext& share = controller.GetShare();
  controller.database = std::make_unique<SyncDb>(path, share.key);
  ASSERT_TRUE(controller.database->Init(controller.settings, kDbPreloadNone));
  share.peerIds->SetDb(controller.database.get());
  share.acls->SetDb(controller.database.get());
  share.pieces->SetDb(controller.database.get());
  share.conversionTables->SetDb(controller.database.get());
}

// A real stop and start: the first controller hashes the folder's files and
// saves its entries with the cut-off of the restart check before every
// file's change (a whole scan that began before they were written), as a
// stop does; a second one over the same folder and database loads them. A
// file changed after the cut-off but before the save kept its stamp there
// and is not read again; one rewritten with its times set back or renamed
// onto after the save moved its stamp and is. A database written without
// the stamps (an older agent's) leaves the cut-off alone to judge: every
// file changed after it is read again.
TEST(SyncFilesControllerFileIdsTest, AStartTakesTheStampsOfTheLastSaveBack) {
  const auto rewriteInPlace = [](const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string bytes(4096, 'x');
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    close(fd);
    const struct timespec times[2] = {{kSecond, 0}, {kSecond, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  const struct {
    const char* name;
    bool stampsSaved;
  } cases[] = {
      {"with the saved stamps", true},
      {"a database written without them", false},
  };
  const std::vector<std::string> names = {"kept.bin", "rewritten.bin", "renamed.bin"};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    TempFolder disk;
    TempFolder prefs;
    const std::string db = prefs / "folder.db";
    timespec cutOff = FileTimes::GetPreciseClock();
    cutOff.tv_sec -= 1;
    {
      IndexingFolder first(disk.Path());
      for (uint32_t i = 0; i < names.size(); ++i) first.WriteFile(names[i], 50000, i + 1, kSecond);
      first.OnCore([&] { first.Controller().NoteEntriesSavedAt(cutOff); });
      for (const std::string& name : names) first.QueueNewEntry(name);
      ASSERT_TRUE(first.WaitIdle());
      first.OnCore([&] {
        SyncFilesController& controller = first.Controller();
        EXPECT_EQ(controller.GetDiskStamps().Size(), names.size());
        OpenDatabase(controller, db);
        // What a stop's CloseDb writes.
        controller.SaveNow();
        controller.database->Close();
      });
    }
    if (!test.stampsSaved) {
      RunSqlite3(SyncDb::GetFilesDbPath(db),
                 "DELETE FROM files_state WHERE key = CAST('disk_stamps' AS BLOB)");
    }
    // Changes while the agent is down, each in a tick of the clock after
    // the save.
    FileTimes::SleepUntilStampClock(FileTimes::GetPreciseClock(), 1000);
    rewriteInPlace(disk / "rewritten.bin");
    const std::string other = disk / "other.new";
    ASSERT_TRUE(WriteFileText(other, std::string(50000, 'o')));
    ASSERT_TRUE(FileTimes::SetTimes(other.c_str(), kSecond, true));
    ASSERT_EQ(std::rename(other.c_str(), (disk / "renamed.bin").c_str()), 0);

    IndexingFolder second(disk.Path());
    second.OnCore([&] {
      SyncFilesController& controller = second.Controller();
      OpenDatabase(controller, db);
      auto tree =
          std::make_unique<SyncFileEntryTree>(controller.GetSharePtr(), controller.settings, '/');
      std::list<SyncFileEntry*> errors;
      controller.ReadDB(*tree, errors);
      ASSERT_TRUE(controller.CompleteInit(true, std::move(tree), false, false, errors));
      EXPECT_EQ(controller.GetEntriesSavedAt().tv_sec, cutOff.tv_sec);
    });
    for (const std::string& name : names) {
      SCOPED_TRACE(name);
      const bool expected = name != "kept.bin" || !test.stampsSaved;
      bool mustIndex = false;
      second.OnCore([&] {
        SyncFilesController& controller = second.Controller();
        SyncFileEntry* entry = controller.FindEntry(name);
        ASSERT_NE(entry, nullptr);
        mustIndex = controller.CheckEntryUpdatedOnDiskAndVerifyFileID(
            entry, controller.GetFileInfo(disk / name, 0));
      });
      EXPECT_EQ(mustIndex, expected);
    }
    const uint64_t before = second.Controller().GetBytesRead();
    for (const std::string& name : names) second.QueueNewEntry(name);
    ASSERT_TRUE(second.WaitIdle());
    EXPECT_EQ(second.Controller().GetBytesRead() - before, test.stampsSaved ? 100000u : 150000u);
    second.OnCore([&] { second.Controller().database.reset(); });
  }
}

class FSErrorRecordsTest : public testing::Test {
 protected:
  FSErrorRecordsTest() {
    fake_.Install();
    a_ = fake_.AddFile("a.bin", 10, 1700000000);
    b_ = fake_.AddFile("b.bin", 10, 1700000000);
  }
  FileEntryFSError Record(uint32_t kind, int error) {
    return SyncFileEntry::MakeFSError(kind, fake_.Share(), ErrorInfo::FromSystemError(error));
  }
  uint32_t Count() { return fake_.Controller().entriesWithErrors; }

  FakeFilesController fake_;
  SyncFileEntry* a_;
  SyncFileEntry* b_;
};

TEST_F(FSErrorRecordsTest, TheFolderCountsEntriesWithRecordsOnce) {
  SyncFilesController& controller = fake_.Controller();
  EXPECT_TRUE(controller.AddEntryFSError(a_, Record(1, 300)));
  EXPECT_TRUE(controller.AddEntryFSError(a_, Record(5, EPERM)));
  EXPECT_EQ(Count(), 1u) << "two kinds, one entry";
  EXPECT_TRUE(controller.AddEntryFSError(b_, Record(2, EACCES)));
  EXPECT_EQ(Count(), 2u);
  EXPECT_TRUE(controller.RemoveEntryFSError(a_, 1));
  EXPECT_FALSE(controller.RemoveEntryFSError(a_, 1)) << "none of that kind left";
  EXPECT_EQ(Count(), 2u);
  controller.ClearEntryFSErrors(a_);
  EXPECT_EQ(Count(), 1u);
  controller.ClearEntryFSErrors(a_);
  EXPECT_EQ(Count(), 1u) << "clearing an entry without records changes nothing";
  EXPECT_TRUE(controller.RemoveEntryFSError(b_, 2));
  EXPECT_EQ(Count(), 0u);
}

TEST_F(FSErrorRecordsTest, AclKindsAreRefusedWhileAclSyncIsOff) {
  ASSERT_FALSE(fake_.Controller().IsFSAclSyncEnabled());
  for (uint32_t kind : {3u, 4u, 11u}) {
    SCOPED_TRACE(kind);
    LogCapture log(0xFFFFFFFF);
    EXPECT_FALSE(fake_.Controller().AddEntryFSError(a_, Record(kind, EPERM)));
    EXPECT_TRUE(log.Contains(
        "FC[FAKE:0001]: Trying to set ACL error while fs acl sync is not enabled - cancelling"));
    EXPECT_FALSE(a_->HasFSError());
  }
  EXPECT_EQ(Count(), 0u);
}

TEST_F(FSErrorRecordsTest, LockResultsMapByErrorNumber) {
  struct Case {
    int error;
    bool clear;
    std::vector<uint32_t> kinds;
  };
  const Case cases[] = {
      {EACCES, false, {2}},
      {SyncFileEntry::kLockedSystemError, false, {1}},
      {EIO, false, {}},
      {EIO, true, {5}},  // both lock kinds go, others stay
  };
  SyncFilesController& controller = fake_.Controller();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.error << (c.clear ? " clear" : ""));
    controller.ClearEntryFSErrors(a_);
    if (c.clear) {
      controller.AddEntryFSError(a_, Record(1, 300));
      controller.AddEntryFSError(a_, Record(2, EACCES));
      controller.AddEntryFSError(a_, Record(5, EPERM));
    }
    controller.SetEntryLockErrorFromResult(a_, ErrorInfo::FromSystemError(c.error), c.clear);
    std::vector<uint32_t> kinds;
    for (const FileEntryFSError& record : a_->GetFSErrorsVector()) kinds.push_back(record.kind);
    EXPECT_EQ(kinds, c.kinds);
  }
}

TEST(SyncFilesControllerFileInfoTest, QueryFlagsFollowTheFolder) {
  struct Case {
    const char* what;
    std::vector<std::pair<TransferSettings::Key, const char*>> settings;
    uint32_t request;
    uint32_t flags;
  };
  const Case cases[] = {
      {"defaults: conflicting paths fixed", {}, 0, 0x01},
      {"the file id bit needs fs_query_file_id", {}, 0x04, 0x01},
      {"with it", {{TransferSettings::kFsQueryFileId, "true"}}, 0x04, 0x05},
      {"others pass", {{TransferSettings::kFixConflictingPaths, "false"}}, 0x100, 0x100},
      {"symlinks followed", {{TransferSettings::kFollowSymlinks, "true"}}, 0, 0x41},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFilesController fake;
    fake.Share().bridge = FSBridge::CreateDefault(0).Get();
    fake.Install();
    for (const auto& [key, text] : c.settings) fake.Set(key, text);
    EXPECT_EQ(fake.Controller().MakeFileInfoFlags(c.request), c.flags);
  }
}

TEST(SyncFilesControllerAttributesTest, TimesAreWrittenOrReadBack) {
  FakeFilesController fake;
  fake.Share().errors = std::make_shared<ErrorStorage>(fake.Share().key);
  fake.Install();
  fake.WriteFile("a.bin", "abc", 1600000000);
  SyncFileEntry* entry = fake.AddFile("a.bin", 3, 1700000000);
  const std::string path = fake.Folder() / "a.bin";
  SyncFilesController& controller = fake.Controller();
  EXPECT_EQ(controller.ApplyFileAttributes(nullptr, path, entry).kind, 0u);
  EXPECT_EQ(SyncFileInfo::CreateLocal(path).GetMTime(), 1700000000);

  fake.Set(TransferSettings::kFsWriteFileAttributes, "false");
  fake.WriteFile("a.bin", "abc", 1650000000);
  EXPECT_EQ(controller.ApplyFileAttributes(nullptr, path, entry).kind, 0u);
  EXPECT_EQ(SyncFileInfo::CreateLocal(path).GetMTime(), 1650000000) << "the file is left alone";
  EXPECT_EQ(entry->GetRemoteMTime(), 1650000000) << "the entry takes the file's time";

  const FileEntryFSError missing =
      controller.ApplyFileAttributes(nullptr, fake.Folder() / "gone.bin", entry);
  EXPECT_EQ(missing.kind, 2u);
  EXPECT_EQ(controller.GetStoredError(missing).system_error, ENOENT);
}

}  // namespace

namespace {

TEST(SyncFilesControllerFileIdsSettingTest, TurningFileIdsOnAsksForAFullScan) {
  struct Case {
    const char* value;
    std::optional<bool> old;
    bool rescan;
  };
  const Case cases[] = {
      {"true", false, true}, {"true", std::nullopt, false}, {"false", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " " << c.old.has_value());
    FakeFilesController fake;
    fake.Share().bridge = FSBridge::CreateDefault(0).Get();
    fake.Install();
    fake.Set(TransferSettings::kFsQueryFileId, c.value);
    fake.Controller().OnFsQueryFileIdChanged(c.old);
    EXPECT_EQ(fake.Controller().pendingRescanReason.has_value(), c.rescan);
    if (c.rescan) {
      EXPECT_EQ(*fake.Controller().pendingRescanReason,
                "Profile parameter change: fs_query_file_id");
    }
    EXPECT_EQ(fake.Share().keepsFileIds, std::string(c.value) == "true");
  }
}

TEST(SyncFilesControllerVersionTest, TheDiskVersionTakesTheEntrysHashWhenItIsTheSame) {
  FakeFilesController fake;
  fake.Install();
  fake.WriteFile("a.bin", "abc", 1700000000);
  SyncFileEntry* entry = fake.AddFile("a.bin", 3, 1700000000, 'h');
  PVInfo disk;
  PVInfo known;
  EXPECT_TRUE(fake.Controller().CompareEntryWithDisk(entry, fake.Info("a.bin"), disk, known));
  EXPECT_EQ(disk.hash, ByteVector(std::string(20, 'h').data(), 20));

  fake.WriteFile("a.bin", "abc", 1700000100);
  EXPECT_FALSE(fake.Controller().CompareEntryWithDisk(entry, fake.Info("a.bin"), disk, known));
  EXPECT_TRUE(disk.hash.empty()) << "another version keeps no hash";
}

}  // namespace

namespace {

// The local bridge of a storage that keeps metadata records the agent may
// write.
class MetadataBridge : public FSBridgeImpl {
 public:
  bool SupportsFSMeta() const override { return true; }
  bool SupportsFSMetaWrite() const override { return true; }
};

TEST(SyncFilesControllerMetaTest, AMetadataWriteIsQueuedOnlyForHashedFilesOfSuchStorages) {
  struct Case {
    const char* what;
    bool metadataStorage;
    bool hashed;
    bool folder;
    size_t jobs;
  };
  const Case cases[] = {
      {"a hashed file", true, true, false, 1},
      {"a file without hash", true, false, false, 0},
      {"a folder", true, false, true, 0},
      {"a storage without metadata", false, true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFilesController fake;
    if (c.metadataStorage) {
      fake.Share().bridge = std::make_shared<MetadataBridge>();
    } else {
      fake.Share().bridge = FSBridge::CreateDefault(0).Get();
    }
    fake.Install();
    SyncFileEntry* entry = c.folder ? fake.AddFolder("item") : fake.AddFile("item", 10, 1, 'h');
    if (!c.hashed && !c.folder) entry->SetHash(ByteVector(), 10, 1);
    fake.Controller().QueueWriteFSMetaIfChanged(entry, nullptr);
    EXPECT_EQ(fake.CountJobs("WriteFSMetaJob"), c.jobs);
  }
}

}  // namespace
