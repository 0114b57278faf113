// Renames on a real folder: a moved file or folder is found again by its
// file id and moves its entries (hash and metadata kept, nothing hashed
// again); what is not a plain rename falls back to a removal, or a removal
// and an update; a stale file-id map entry is dropped; a download under way
// moves with the folder that holds it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/PeerID.h"
#include "core/TransferSettings.h"
#include "fs/FSEvent.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileInfo.h"
#include "fs/SyncFilesController.h"
#include "fs/jobs/NewEntryJob.h"
#include "fs/jobs/RenameFileJob.h"
#include "fs/storage/FileIDStorage.h"
#include "fs/storage/PeerIDStorage.h"
#include "fs/storage/SyncDb.h"
#include "fs/strategy/ReadWriteStrategy.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "support/IndexingFolder.h"
#include "support/LogCapture.h"
#include "util/linux/FileTimes.h"
#include "util/string/HexText.h"

namespace {

constexpr uint64_t kMiB = 1048576;

struct Seen {
  bool found = false;
  uint32_t state = 0;
  std::string hash;
  std::string meta;
  bool selected = false;
  std::pair<uint64_t, uint64_t> renameRecord;
};

// A controller whose new paths are indexed, as the folder scan's new-entry
// jobs do, so that a path taken as new ends in an entry.
class IndexingController : public SyncFilesController {
 public:
  void QueueNewEntryJob(const FSEvent& event, uint32_t entryType,
                        const ScanContext& context) override {
    QueueJob(15, std::make_unique<NewEntryJob>(*this, event, entryType, context, 0),
             QueueJobParams());
  }

  // With a settings level of its own and the log tag "T".
  static std::shared_ptr<SyncFilesController> Make() {
    static const std::shared_ptr<TransferSettings> root = [] {
      auto made = std::make_shared<TransferSettings>(nullptr);
      TransferSettings::RegisterDefaults(*made);
      return made;
    }();
    auto controller = std::make_shared<IndexingController>();
    controller->settings = std::make_shared<TransferSettings>(root);
    controller->shareId = ByteVector("share-T", 7);
    controller->GetShare().logTag = ByteVector("T", 1);
    return controller;
  }
};

// A read-write folder that tracks file ids, its files indexed by the test.
class RenameFolder {
 public:
  explicit RenameFolder(bool fileIds = true) {
    folder_.Set(TransferSettings::kFsQueryFileId, fileIds ? "true" : "false");
    // The share keeps file ids in new entries as the setting now says.
    folder_.OnCore([this] { Controller().OnFsQueryFileIdChanged(std::nullopt); });
  }
  IndexingFolder& Folder() { return folder_; }
  SyncFilesController& Controller() { return folder_.Controller(); }
  std::string Path(const std::string& relative) const { return folder_.Folder() / relative; }

  // Indexes relative (its parents first) and waits until it is in the tree.
  void Index(const std::string& relative) {
    folder_.QueueNewEntry(relative);
    ASSERT_TRUE(folder_.WaitIdle());
    ASSERT_TRUE(Look(relative).found) << relative;
  }
  void Move(const std::string& from, const std::string& to) {
    ASSERT_EQ(std::rename(Path(from).c_str(), Path(to).c_str()), 0);
  }
  // A change notice for relative, and everything it leads to.
  void Notify(const std::string& relative) {
    folder_.OnCore([&] { Controller().NotifyFileChanged(Path(relative), true); });
    ASSERT_TRUE(folder_.WaitIdle());
  }
  Seen Look(const std::string& relative) {
    Seen seen;
    folder_.OnCore([&] {
      const SyncFileEntry* entry = Controller().FindEntry(relative);
      if (entry == nullptr) return;
      seen.found = true;
      seen.state = entry->GetState();
      const auto [hash, length] = entry->GetHash();
      seen.hash = UpperHex(hash, length);
      if (length != 0) {
        const ByteVector meta =
            Controller().database->GetQueuedMeta(ByteVector(hash, length)).value;
        seen.meta.assign(meta.begin(), meta.end());
      }
      seen.selected = entry->IsSelectedForDownload();
      seen.renameRecord = entry->GetRenameInfo();
    });
    return seen;
  }
  std::string MappedPath(const std::string& relative) {
    std::string mapped;
    folder_.OnCore([&] {
      const SyncFileId id = Controller().GetFileInfo(Path(relative), 0).GetFileId();
      FileIDStorage storage;
      storage.Init(Controller().settings, Controller().database.get());
      mapped = storage.Get(id).path;
    });
    return mapped;
  }

 private:
  IndexingFolder folder_{&IndexingController::Make};
};

TEST(SyncFilesControllerRenameTest, AMovedFileKeepsItsHashAndMetadataWithoutHashingAgain) {
  RenameFolder folder;
  folder.Folder().WriteFile("big.bin", 10 * kMiB, 3);
  folder.Index("big.bin");
  const Seen before = folder.Look("big.bin");
  ASSERT_FALSE(before.hash.empty());
  ASSERT_FALSE(before.meta.empty());

  LogCapture log(0xFFFFFFFF);
  folder.Move("big.bin", "moved.bin");
  folder.Notify("moved.bin");

  EXPECT_TRUE(log.Contains("FC[T]: processing file renaming \"" + folder.Path("big.bin") +
                           "\" -> \"" + folder.Path("moved.bin") + "\""));
  const Seen moved = folder.Look("moved.bin");
  ASSERT_TRUE(moved.found);
  EXPECT_EQ(moved.state, SyncFileEntry::kStateCreated);
  EXPECT_EQ(moved.hash, before.hash);
  EXPECT_EQ(moved.meta, before.meta);
  EXPECT_EQ(folder.Look("big.bin").state, SyncFileEntry::kStateDeleted);
  EXPECT_EQ(folder.MappedPath("moved.bin"), "moved.bin");
  // Nothing was indexed again: no new entry came from disk.
  EXPECT_EQ(log.CountContaining("new entry:"), 0u);
  const std::vector<std::string> notices = folder.Folder().Notices();
  EXPECT_NE(std::find(notices.begin(), notices.end(), "deleted:big.bin"), notices.end());
  // Nor does a later look read it again for the change time the rename moved.
  bool mustIndex = true;
  folder.Folder().OnCore([&] {
    SyncFilesController& controller = folder.Controller();
    mustIndex = controller.CheckEntryUpdatedOnDiskAndVerifyFileID(
        controller.FindEntry("moved.bin"), controller.GetFileInfo(folder.Path("moved.bin"), 0));
  });
  EXPECT_FALSE(mustIndex);
}

TEST(SyncFilesControllerRenameTest, AMovedFolderIsScannedAgainAndItsFilesKeepTheirHashes) {
  RenameFolder folder;
  folder.Folder().WriteFile("d/a.bin", 300000, 1);
  folder.Folder().WriteFile("d/sub/b.bin", 200000, 2);
  folder.Index("d");
  folder.Index("d/a.bin");
  folder.Index("d/sub");
  folder.Index("d/sub/b.bin");
  const std::string a = folder.Look("d/a.bin").hash;
  const std::string b = folder.Look("d/sub/b.bin").hash;

  LogCapture log(0xFFFFFFFF);
  folder.Move("d", "e");
  folder.Notify("e");

  EXPECT_TRUE(log.Contains("FC[T]: will scan renamed folder \"" + folder.Path("e") + "\""));
  EXPECT_EQ(folder.Look("e/a.bin").hash, a);
  EXPECT_EQ(folder.Look("e/sub/b.bin").hash, b);
  EXPECT_EQ(folder.Look("e/sub/b.bin").state, SyncFileEntry::kStateCreated);
  for (const char* old : {"d", "d/a.bin", "d/sub", "d/sub/b.bin"}) {
    EXPECT_EQ(folder.Look(old).state, SyncFileEntry::kStateDeleted) << old;
  }
  EXPECT_EQ(log.CountContaining("new entry:"), 0u);
}

// The vanished path's check as the file-id pairing hands it over: the old
// path's fresh information and the new path's.
void HandCandidate(RenameFolder& folder, const std::string& from, const std::string& to) {
  folder.Folder().OnCore([&] {
    SyncFilesController& controller = folder.Controller();
    FSEvent event;
    event.InitFromPath(controller, folder.Path(from));
    event.info = std::make_shared<SyncFileInfo>(controller.GetFileInfo(folder.Path(from), 0));
    const SyncFileInfo complement = controller.GetFileInfo(folder.Path(to), 0);
    controller.OnFileInfoForEntry(event, &complement, true, std::string(), ScanContext());
  });
  ASSERT_TRUE(folder.Folder().WaitIdle());
}

TEST(SyncFilesControllerRenameTest, ARenameIntoAnIgnoredNameIsARemovalOnly) {
  RenameFolder folder;
  folder.Folder().WriteFile("f.bin", 1000, 4);
  folder.Index("f.bin");
  folder.Folder().OnCore([&] { folder.Controller().SetManagementIgnorePatterns("*.tmp", true); });
  LogCapture log(0xFFFFFFFF);
  folder.Move("f.bin", "f.tmp");
  HandCandidate(folder, "f.bin", "f.tmp");
  EXPECT_TRUE(log.Contains("but is in ignore list, considering as remove"));
  EXPECT_EQ(folder.Look("f.bin").state, SyncFileEntry::kStateDeleted);
  EXPECT_FALSE(folder.Look("f.tmp").found);
}

TEST(SyncFilesControllerRenameTest, AFileChangedSinceItsLastStateIsRemovedAndTakenAnew) {
  RenameFolder folder;
  const std::string path = folder.Folder().WriteFile("f.bin", 1000, 4);
  folder.Index("f.bin");
  const std::string before = folder.Look("f.bin").hash;
  folder.Move("f.bin", "g.bin");
  // Same file (same id), other content; its time is not newer than any known.
  int64_t mtime = 0;
  folder.Folder().OnCore(
      [&] { mtime = folder.Controller().GetFileInfo(folder.Path("g.bin"), 0).GetMTime(); });
  folder.Folder().Folder().Write("g.bin", std::string(2000, 'z'));
  FileTimes::SetTimes(folder.Path("g.bin").c_str(), mtime, true);
  LogCapture log(0xFFFFFFFF);
  folder.Notify("g.bin");
  EXPECT_TRUE(log.Contains("FC[T]: looks like entry \"" + path + "\" was renamed to \"" +
                           folder.Path("g.bin") +
                           "\", but has been changed since last known state, considering as "
                           "remove and update"));
  EXPECT_EQ(folder.Look("f.bin").state, SyncFileEntry::kStateDeleted);
  const Seen taken = folder.Look("g.bin");
  ASSERT_TRUE(taken.found);
  EXPECT_NE(taken.hash, before);
  EXPECT_EQ(log.CountContaining("processing file renaming"), 0u);
}

TEST(SyncFilesControllerRenameTest, WithoutFileIdsAMoveIsARemovalAndANewEntry) {
  RenameFolder folder(false);
  folder.Folder().WriteFile("f.bin", 1000, 4);
  folder.Index("f.bin");
  const std::string before = folder.Look("f.bin").hash;
  LogCapture log(0xFFFFFFFF);
  folder.Move("f.bin", "g.bin");
  folder.Notify("g.bin");
  folder.Notify("f.bin");
  EXPECT_EQ(log.CountContaining("processing file renaming"), 0u);
  EXPECT_EQ(log.CountContaining("CheckRenameByFileIDOnFSEvent"), 0u);
  EXPECT_EQ(folder.Look("f.bin").state, SyncFileEntry::kStateDeleted);
  const Seen added = folder.Look("g.bin");
  ASSERT_TRUE(added.found);
  EXPECT_EQ(added.hash, before);
  EXPECT_EQ(log.CountContaining("new entry:"), 1u);
}

TEST(SyncFilesControllerRenameTest, AStaleFileIdMapEntryIsErasedAndTheEventHandledNormally) {
  RenameFolder folder;
  // One time for both: a file newer than every known one is never looked up.
  const int64_t mtime = time(nullptr) - 100;
  folder.Folder().WriteFile("a.bin", 1000, 5, mtime);
  folder.Index("a.bin");
  folder.Folder().WriteFile("c.bin", 1000, 6, mtime);
  // The map names a.bin for c.bin's id, while a.bin's entry holds its own.
  std::string aId;
  std::string cId;
  folder.Folder().OnCore([&] {
    SyncFilesController& controller = folder.Controller();
    const SyncFileId id = controller.GetFileInfo(folder.Path("c.bin"), 0).GetFileId();
    const SyncFileId own = controller.FindEntry("a.bin")->GetFileId();
    cId = std::to_string(id.id_high) + ":" + std::to_string(id.id_low);
    aId = std::to_string(own.id_high) + ":" + std::to_string(own.id_low);
    FileIDStorage storage;
    storage.Init(controller.settings, controller.database.get());
    storage.Set(id, "a.bin");
  });
  LogCapture log(0xFFFFFFFF);
  folder.Notify("c.bin");
  EXPECT_TRUE(log.Contains("FC[T]: Sanity assertion: entry \"" + folder.Path("a.bin") +
                           "\" has an outdated file_id reference " + aId +
                           " in map, actual value is " + cId));
  EXPECT_EQ(folder.Look("a.bin").state, SyncFileEntry::kStateCreated);
  EXPECT_TRUE(folder.Look("c.bin").found);
  EXPECT_EQ(folder.MappedPath("c.bin"), "c.bin");
  EXPECT_EQ(log.CountContaining("processing file renaming"), 0u);
}

TEST(SyncFilesControllerRenameTest, ADownloadUnderWayMovesWithItsFolderAndKeepsWhereItCameFrom) {
  RenameFolder folder;
  folder.Folder().WriteFile("dl/here.bin", 1000, 7);
  folder.Index("dl");
  folder.Index("dl/here.bin");
  // A file of another agent, selected and not on disk yet.
  const std::string agent(20, 'B');
  const PeerID peer = PeerID::FromBytes(agent.data(), agent.size());
  uint64_t otime = 0;
  folder.Folder().OnCore([&] {
    SyncFilesController& controller = folder.Controller();
    const ShareContext& share = controller.GetShare();
    SyncFileEntry detached(share, PathVector::FromString("dl/remote.bin", '/'),
                           ByteVector(std::string(20, '\x11').data(), 20), 5000, 1,
                           SyncFileEntry::kTypeFile);
    detached.SetState(SyncFileEntry::kStateCreated);
    detached.SetOwnerPeerID(peer, share);
    detached.SetOTime(77);
    SyncFileEntry* entry = controller.GetTree().InsertEntryCopy(detached);
    ASSERT_NE(entry, nullptr);
    entry->SetSelectedForDownload(true);
    otime = entry->GetOTime();
  });
  LogCapture log(0xFFFFFFFF);
  folder.Move("dl", "dl2");
  folder.Notify("dl2");

  const Seen moved = folder.Look("dl2/remote.bin");
  ASSERT_TRUE(moved.found);
  EXPECT_EQ(moved.state, SyncFileEntry::kStateCreated);
  EXPECT_TRUE(moved.selected);
  EXPECT_EQ(moved.renameRecord.first, PeerIDStorage::ShortIdOf(peer));
  EXPECT_EQ(moved.renameRecord.second, otime);
  EXPECT_EQ(folder.Look("dl/remote.bin").state, SyncFileEntry::kStateDeleted);
  EXPECT_EQ(folder.Look("dl2/here.bin").state, SyncFileEntry::kStateCreated);
  EXPECT_TRUE(log.Contains("FC[T]: processing file renaming \"" + folder.Path("dl/remote.bin") +
                           "\" -> \"" + folder.Path("dl2/remote.bin") + "\""));
}

TEST(SyncFilesControllerRenameTest, ARenameWithoutSourceOrDestinationParentChangesNothing) {
  RenameFolder folder;
  folder.Folder().WriteFile("d/a.bin", 1000, 8);
  folder.Index("d");
  folder.Index("d/a.bin");
  struct Case {
    const char* from;
    const char* to;
    const char* logged;
  };
  const Case cases[] = {
      {"missing.bin", "b.bin", "unable to find rename source entry"},
      {"d/a.bin", "nowhere/a.bin", "unable to find parent entry"},
      {"d", "d/a.bin/x", "lies inside its source"},
  };
  for (const Case& c : cases) {
    LogCapture log(0xFFFFFFFF);
    SyncFileEntry* renamed = nullptr;
    ASSERT_TRUE(folder.Folder().OnCore([&] {
      renamed = folder.Controller().ProcessLocalRename(folder.Path(c.from), folder.Path(c.to),
                                                       std::string(), ScanContext(), {});
    }));
    ASSERT_TRUE(folder.Folder().WaitIdle());
    EXPECT_EQ(renamed, nullptr) << c.to;
    EXPECT_TRUE(log.Contains(c.logged)) << c.to;
    EXPECT_EQ(log.CountContaining("processing file renaming"), 0u) << c.to;
    EXPECT_EQ(folder.Look("d/a.bin").state, SyncFileEntry::kStateCreated) << c.to;
  }
}

TEST(SyncFilesControllerRenameTest,
     AMoveIntoAnAlwaysSelectedFolderMarksTheFileSoARenameInPlaceNot) {
  RenameFolder folder;
  folder.Folder().WriteFile("f.bin", 1000, 9);
  folder.Folder().WriteFile("g.bin", 1000, 10);
  ASSERT_EQ(mkdir(folder.Path("sel").c_str(), 0755), 0);
  folder.Index("f.bin");
  folder.Index("g.bin");
  folder.Index("sel");
  folder.Folder().OnCore([&] {
    SyncFilesController& controller = folder.Controller();
    controller.FindEntry("sel")->SetAlwaysSelectedForDownload(true);
    // The root's own flag: a rename inside the root still takes nothing.
    controller.childrenSelectedForDownload = true;
    // The agent's own rename: on disk first, then the entries.
    controller.QueueEntryJob(std::make_unique<RenameFileJob>(controller, 1, folder.Path("f.bin"),
                                                             folder.Path("sel/f.bin"), nullptr));
    controller.QueueEntryJob(std::make_unique<RenameFileJob>(controller, 2, folder.Path("g.bin"),
                                                             folder.Path("h.bin"), nullptr));
  });
  ASSERT_TRUE(folder.Folder().WaitIdle());
  EXPECT_TRUE(SyncFileInfo::CreateLocal(folder.Path("sel/f.bin")).Exists());
  bool movedSelected = false;
  bool renamedSelected = true;
  folder.Folder().OnCore([&] {
    const SyncFileEntry* moved = folder.Controller().FindEntry("sel/f.bin");
    const SyncFileEntry* renamed = folder.Controller().FindEntry("h.bin");
    ASSERT_NE(moved, nullptr);
    ASSERT_NE(renamed, nullptr);
    movedSelected = moved->IsAlwaysSelectedForDownload(false);
    renamedSelected = renamed->IsAlwaysSelectedForDownload(false);
  });
  EXPECT_TRUE(movedSelected);
  EXPECT_FALSE(renamedSelected);
  EXPECT_EQ(folder.Look("f.bin").state, SyncFileEntry::kStateDeleted);
  EXPECT_EQ(folder.Look("g.bin").state, SyncFileEntry::kStateDeleted);
}

TEST(SyncFilesControllerRenameTest, AStrategyThatTakesNoRenamesGetsARemovalAndACreation) {
  // As a read-only folder or a cluster follower answers.
  class NoRenameStrategy : public ReadWriteStrategy {
   public:
    using ReadWriteStrategy::ReadWriteStrategy;
    bool CanHandleRename(const SyncFileInfo&, const SyncFileInfo&, SyncFileEntry*) override {
      return false;
    }
  };
  RenameFolder folder;
  folder.Folder().WriteFile("f.bin", 1000, 11);
  folder.Index("f.bin");
  const std::string before = folder.Look("f.bin").hash;
  folder.Folder().OnCore([&] {
    folder.Controller().strategy = std::make_shared<NoRenameStrategy>(folder.Controller());
  });
  LogCapture log(0xFFFFFFFF);
  folder.Move("f.bin", "g.bin");
  HandCandidate(folder, "f.bin", "g.bin");
  EXPECT_TRUE(log.Contains("FC[T]: looks like entry \"" + folder.Path("f.bin") +
                           "\" was renamed to \"" + folder.Path("g.bin") +
                           "\", but strategy won't handle it. falling to remove + create"));
  EXPECT_EQ(folder.Look("f.bin").state, SyncFileEntry::kStateDeleted);
  EXPECT_EQ(folder.Look("g.bin").hash, before);
  EXPECT_EQ(log.CountContaining("new entry:"), 1u);
  EXPECT_EQ(log.CountContaining("processing file renaming"), 0u);
}

}  // namespace
