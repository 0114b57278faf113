/*
 * Checks how a read-write folder turns changes on its disk into versions of its own: found files
 * enter the tree, and removals mark entries deleted and tell the listener. The central rule is
 * that a removal publishes the deletion only of what stood on this disk, while a peer's entry that
 * never did is kept and applied again. The no-deletions variant runs through the same calls but
 * unselects entries instead of deleting them. Each test fills a fake folder and its tree, calls
 * the strategy directly and reads entry states, notices, jobs and the log.
 */
#include "fs/strategy/ReadWriteStrategy.h"

#include <gtest/gtest.h>

#include <string>

#include "fs/PVInfo.h"
#include "support/FakeFilesController.h"
#include "support/LogCapture.h"

namespace {

using Options = FakeFilesController::Options;

TEST(ReadWriteStrategyTest, ANewLocalFileEntersTheTreeAsThisAgentsVersion) {
  FakeFilesController fake;
  fake.Install();
  fake.WriteFile("dir/new.txt", "hello", 1700000000);
  // The parent folder has its entry before the file is handed to the strategy.
  fake.AddFolder("dir");
  NewEntryRecord record = fake.Record("dir/new.txt", 'n');
  LogCapture log(0xFFFFFFFF);
  SyncFileEntry* inserted = fake.Strategy().OnLocalEntryFound(record);
  ASSERT_NE(nullptr, inserted);
  EXPECT_EQ(inserted, fake.Find("dir/new.txt"));
  // Owner 0 stands for this agent, here and in the other tests of read-write folders.
  EXPECT_EQ(0u, inserted->GetOwner());
  EXPECT_EQ(5u, inserted->GetSize());
  EXPECT_NE(0u, inserted->GetInode());
  // The highest modification time seen moves up to that of the new file.
  EXPECT_EQ(1700000000, fake.Controller().GetMaxSyncMTime());
  EXPECT_TRUE(log.Contains("FC[FAKE:0001]: new entry: \"" + fake.Folder().Path() +
                           "/dir/new.txt\" state: size:5 mt:1700000000"));
  EXPECT_EQ(1u, fake.Listener().Count("added:dir/new.txt"));
  EXPECT_GE(fake.Controller().GetSaveCount(), 1u);
}

TEST(ReadWriteStrategyTest, AFolderReplacedByAFileDeletesTheChildrenStillOnDisk) {
  FakeFilesController fake;
  fake.Install();
  fake.AddFolder("x");
  SyncFileEntry* kept = fake.AddFile("x/kept.bin", 100, 1700000000);
  // The last argument says that the file is not on disk, which is all that sets this child apart
  // from the one above.
  SyncFileEntry* gone = fake.AddFile("x/gone.bin", 100, 1700000000, 'h', false);
  fake.WriteFile("x", "now a file", 1700000100);
  NewEntryRecord record = fake.Record("x", 'f');
  SyncFileEntry* inserted = fake.Strategy().OnLocalEntryFound(record);
  ASSERT_NE(nullptr, inserted);
  EXPECT_EQ(SyncFileEntry::kTypeFile, inserted->GetType());
  EXPECT_EQ(1u, fake.Listener().Count("changed:x:1>1"));
  EXPECT_EQ(1u, fake.Listener().Count("updated:x"));
  EXPECT_EQ(SyncFileEntry::kStateDeleted, kept->GetState());
  // The deletion is a version made by this agent, so the owner is 0 as for a new file.
  EXPECT_EQ(0u, kept->GetOwner());
  EXPECT_EQ(SyncFileEntry::kStateCreated, gone->GetState()) << "not on disk: left alone";
}

TEST(ReadWriteStrategyTest, StreamsOfAFileFoundAgainTakeItsTime) {
  FakeFilesController fake;
  fake.Install();
  SyncFileEntry* file = fake.AddFile("f.bin", 100, 1600000000);
  SyncFileEntry* stream = fake.AddStream(file, "meta");
  const uint64_t otime = stream->GetOTime();
  // The size stays at 100 bytes; the content and the modification time differ from the known
  // version.
  fake.WriteFile("f.bin", std::string(100, 'y'), 1700000000);
  NewEntryRecord record = fake.Record("f.bin", 'y');
  LogCapture log(0xFFFFFFFF);
  SyncFileEntry* inserted = fake.Strategy().OnLocalEntryFound(record);
  // The entry is updated in place, so it is still the parent of the stream added earlier.
  ASSERT_EQ(file, inserted);
  EXPECT_EQ(0u, stream->GetOwner());
  EXPECT_EQ(inserted->GetTime(), stream->GetTime());
  // The stream gets a new event id as well as the file's time, so it is versioned again along with
  // its file.
  EXPECT_NE(otime, stream->GetOTime());
  EXPECT_TRUE(log.Contains("FC[FAKE:0001]: update time for stream \"meta\" of entry"));
}

TEST(ReadWriteStrategyTest, ARemovalOnDiskPublishesDeletions) {
  FakeFilesController fake;
  fake.Install();
  SyncFileEntry* folder = fake.AddFolder("dir");
  SyncFileEntry* file = fake.AddFile("dir/a.bin", 100, 1700000000);
  file->SetFileId(SyncFileId{5, 6});
  // The id is stored both in the entry and in the controller's lookup. The removal has to clear
  // the lookup too, or the id would still lead to the path of a deleted file.
  fake.Controller().AssignEntryFileId(file, SyncFileId{5, 6});
  LogCapture log(0xFFFFFFFF);
  fake.Strategy().OnLocalEntryRemoved(fake.Info("dir"), folder);
  EXPECT_EQ(SyncFileEntry::kStateDeleted, folder->GetState());
  EXPECT_EQ(SyncFileEntry::kStateDeleted, file->GetState());
  EXPECT_EQ(nullptr, fake.Controller().FindFileIdPath(SyncFileId{5, 6}));
  EXPECT_EQ(2u, fake.Listener().Count("deleted:"));
  // Children first.
  EXPECT_EQ("deleted:dir/a.bin", fake.Listener().notices[fake.Listener().notices.size() - 2]);
  EXPECT_TRUE(log.Contains("FC[FAKE:0001]: processing removal for"));
  EXPECT_TRUE(log.Contains("processing entry removal"));
}

// The user's removal of a folder publishes the deletion only of what stood
// on this disk. A peer's entry of which nothing stood here (not downloaded,
// partly downloaded, not made) keeps the peer's version, and so does every
// folder above it: their deletion would be newer than the peer's file and
// take it from the peer. They are applied again. A removed folder made again
// for such a file, not yet indexed, keeps its earlier deletion.
TEST(ReadWriteStrategyTest, ARemovalPublishesOnlyWhatStoodHere) {
  // What the row's file is at the moment of removal. It decides whether anything of the file stood
  // here, and with that whether its deletion is published.
  enum Child {
    kWhole,
    kNotDownloaded,
    kPartly,
    kEmptyNotMade,
    kUpdatingAStandingOne,
    kUnselected,
    kOwn
  };
  const struct {
    const char* name;
    Child child;
    // With folderRevived the folder is already deleted in the tree but made again on disk. The
    // published column is the expected fate of both the file and its folder dir/sub.
    bool folderRevived;
    bool published;
  } cases[] = {
      {"a peer's whole file", kWhole, false, true},
      {"a peer's file not downloaded", kNotDownloaded, false, false},
      {"a peer's file partly downloaded", kPartly, false, false},
      {"a peer's empty file not made", kEmptyNotMade, false, false},
      {"a peer's update of a version that stood", kUpdatingAStandingOne, false, true},
      {"a peer's unselected file", kUnselected, false, true},
      {"an own file", kOwn, false, true},
      {"a peer's file below a folder made again for it", kNotDownloaded, true, false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    FakeFilesController fake;
    fake.Install();
    SyncFileEntry* folder = fake.AddFolder("dir");
    SyncFileEntry* stood = fake.AddFile("dir/stood.bin", 100, 1700000000);
    // An empty file has no content that could be missing, so its row needs a size of 0. The others
    // have 40000 bytes, enough for a single piece to be only part of the file.
    SyncFileEntry* file = fake.AddFile(
        "dir/sub/a.bin", row.child == kEmptyNotMade ? 0 : 40000, 1700000001, 'a',
        row.child == kWhole || row.child == kOwn || row.child == kUpdatingAStandingOne);
    // This folder came into the tree through the path of the file, so its selection and its mark
    // of existing on disk are set by hand.
    SyncFileEntry* sub = fake.Find("dir/sub");
    ASSERT_NE(nullptr, sub);
    sub->SetSelectedForDownload(true);
    sub->SetFlag(1, SyncFileEntry::kExists, true);
    if (row.child == kPartly) file->SetHavePieces(1);
    if (row.child == kUpdatingAStandingOne) {
      // The version that stood here is recorded first and the pieces are dropped after that. The
      // entry then looks not downloaded, but an older version did stand on disk, so its removal
      // counts.
      file->SetPVInfo(PVInfo::FromEntry(*file, fake.Share(), true), fake.Share());
      file->SetHavePieces(0);
    }
    if (row.child == kUnselected) file->SetSelectedForDownload(false);
    if (row.child == kOwn) file->ResetOwner();
    if (row.folderRevived) {
      stood->SetState(SyncFileEntry::kStateDeleted);
      folder->SetState(SyncFileEntry::kStateDeleted);
      // The forced update marks the folder as made again but not yet indexed. The removal must
      // clear it.
      folder->SetForceUpdate(true);
    }
    const int64_t folderTime = folder->GetTime();
    // Adding the entries may have queued jobs already, so only the increase is checked.
    const size_t jobs = fake.CountJobs("FileEntryJob");
    LogCapture log(0xFFFFFFFF);
    fake.Strategy().OnLocalEntryRemoved(fake.Info("dir"), folder);
    const uint32_t kept =
        row.published ? SyncFileEntry::kStateDeleted : SyncFileEntry::kStateCreated;
    EXPECT_EQ(kept, file->GetState());
    EXPECT_EQ(row.published, fake.Listener().Count("deleted:dir/sub/a.bin") == 1);
    if (!row.folderRevived) {
      // What stood here goes as the user removed it, beside what is kept.
      EXPECT_EQ(SyncFileEntry::kStateDeleted, stood->GetState());
      EXPECT_EQ(row.published ? SyncFileEntry::kStateDeleted : SyncFileEntry::kStateCreated,
                folder->GetState());
    } else {
      EXPECT_EQ(SyncFileEntry::kStateDeleted, folder->GetState());
      // A new deletion would carry a new time. The unchanged time and the absent notice show that
      // the earlier deletion was left as it was.
      EXPECT_EQ(folderTime, folder->GetTime());
      EXPECT_FALSE(folder->IsForceUpdate());
      EXPECT_EQ(0u, fake.Listener().Count("deleted:dir"));
    }
    EXPECT_EQ(row.published, sub->GetState() == SyncFileEntry::kStateDeleted);
    if (!row.published) {
      // Applied again from the highest entry kept, no longer on disk.
      EXPECT_EQ(jobs + 1, fake.CountJobs("FileEntryJob"));
      // The highest entry kept is normally dir. When dir stays deleted, it is dir/sub, and the one
      // new job starts there.
      SyncFileEntry* top = row.folderRevived ? sub : folder;
      EXPECT_TRUE(top->IsPendingDiskOperation());
      // The mark must go, since the folder was removed with everything in it. For the same reason
      // the partly downloaded file falls from 1 piece to 0.
      EXPECT_FALSE(sub->HasFlag(1, SyncFileEntry::kExists));
      EXPECT_EQ(0u, file->GetHavePieces());
      EXPECT_TRUE(log.Contains("never stood here"));
    } else {
      EXPECT_FALSE(log.Contains("never stood here"));
    }
  }
}

TEST(ReadWriteStrategyTest, ARemovalOfADeletedEntryOnlyClearsItsErrors) {
  FakeFilesController fake;
  fake.Install();
  SyncFileEntry* file = fake.AddFile("a.bin", 100, 1700000000, 'h', false);
  file->SetState(SyncFileEntry::kStateDeleted);
  file->AddFSError(1, -1);
  const uint64_t time = static_cast<uint64_t>(file->GetTime());
  const uint64_t saves = fake.Controller().GetSaveCount();
  LogCapture log(0xFFFFFFFF);
  fake.Strategy().RemoveEntry(file, true);
  EXPECT_FALSE(file->HasFSError());
  // The time must not move: a newer time would turn the old deletion into a fresh one. The
  // unchanged save count shows that clearing the errors alone asks for no save.
  EXPECT_EQ(time, static_cast<uint64_t>(file->GetTime()));
  EXPECT_FALSE(log.Contains("processing entry removal"));
  EXPECT_FALSE(log.Contains("reset pvinfo"));
  EXPECT_EQ(saves, fake.Controller().GetSaveCount());
}

TEST(ReadWriteStrategyTest, RemovePathQueuesItsJob) {
  FakeFilesController fake;
  fake.Install();
  SyncFileEntry* file = fake.AddFile("a.bin", 100, 1700000000);
  fake.Strategy().QueueRemovePath(file, true);
  // The call only queues the job. The assertion guards the access to the first deferred job on the
  // next line.
  ASSERT_EQ(1u, fake.CountJobs("RemovePathJob"));
  EXPECT_EQ(0, fake.Controller().GetDeferredJobs()[0].params.dispatchMode);
}

// A missing stream and the children of a folder replaced by a file go
// through the removal with removedLocally set: a no-deletions folder must
// unselect and keep them, and publish nothing.
TEST(NoDeletionsReadWriteStrategyTest, NothingIsDeletedEvenOnTheDeletingPaths) {
  FakeFilesController fake(Options{true, false, false, 0, false});
  fake.Install();
  SyncFileEntry* file = fake.AddFile("f.bin", 100, 1600000000);
  SyncFileEntry* stream = fake.AddStream(file, "meta");
  fake.Strategy().OnStreamMissing(stream);
  EXPECT_EQ(SyncFileEntry::kStateCreated, stream->GetState());
  EXPECT_FALSE(stream->IsSelectedForDownload());
  EXPECT_EQ(1u, fake.Listener().Count("deleted-not-synced:f.bin/meta"));

  fake.AddFolder("x");
  SyncFileEntry* child = fake.AddFile("x/child.bin", 100, 1700000000);
  fake.WriteFile("x", "now a file", 1700000100);
  NewEntryRecord record = fake.Record("x", 'f');
  ASSERT_NE(nullptr, fake.Strategy().OnLocalEntryFound(record));
  EXPECT_EQ(SyncFileEntry::kStateCreated, child->GetState());
  EXPECT_FALSE(child->IsSelectedForDownload());

  // The ordinary removal, as a third path beside the missing stream and the replaced folder.
  SyncFileEntry* plain = fake.AddFile("plain.bin", 100, 1700000000);
  fake.Strategy().OnLocalEntryRemoved(fake.Info("plain.bin"), plain);
  EXPECT_EQ(SyncFileEntry::kStateCreated, plain->GetState());
  // This covers all three paths at once. The notice "deleted-not-synced:" does not contain the
  // text "deleted:", so it is not counted here.
  EXPECT_EQ(0u, fake.Listener().Count("deleted:"));
}

TEST(NoDeletionsReadWriteStrategyTest, NewRemoteEntriesFollowTheirParent) {
  FakeFilesController fake(Options{true, false, false, 0, false});
  fake.Install();
  SyncFileEntry* unselected = fake.AddFolder("off");
  unselected->SetSelectedForDownload(false);
  SyncFileEntry* under = fake.AddFile("off/new.bin", 100, 1700000000, 'h', false);
  under->SetSelectedForDownload(false);
  // With no earlier entry to go by, the parent decides: a file below an unselected folder stays
  // unselected, while one in the root becomes selected.
  fake.Strategy().OnRemoteEntryAdded(nullptr, under);
  EXPECT_FALSE(under->IsSelectedForDownload());

  SyncFileEntry* top = fake.AddFile("top.bin", 100, 1700000000, 'h', false);
  top->SetSelectedForDownload(false);
  fake.Strategy().OnRemoteEntryAdded(nullptr, top);
  EXPECT_TRUE(top->IsSelectedForDownload());
  EXPECT_TRUE(top->IsAlwaysSelectedForDownload(false));

  SyncFileEntry existing(fake.Share(), PathVector::FromString("top.bin", '/'),
                         SyncFileEntry::kTypeFile);
  existing.SetSelectedForDownload(false);
  // An earlier entry takes precedence over the parent. The file was selected just above, yet takes
  // over the unselected state of the earlier entry, so the user's choice outlives a new remote
  // version.
  fake.Strategy().OnRemoteEntryAdded(&existing, top);
  EXPECT_FALSE(top->IsSelectedForDownload());
}

}  // namespace
