// The archive restore: a file comes back from the folder's archive through
// the post-download move when its archived copy is still the recorded
// version; a missing, modified or unavailable copy is not moved, and a copy
// the torrent did not use is free again for a later restore.

#include "torrent/ArchiveTorrent.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "core/FileEntryError.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/SyncTrashFolder.h"
#include "fs/SyncTrashFolderKey.h"
#include "logging/LogCategory.h"
#include "support/LogCapture.h"
#include "support/PostDownloadFolder.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"
#include "torrent/TorrentController.h"
#include "util/linux/FileTimes.h"

namespace {

constexpr const char* kArchived = "the archived version";
constexpr int64_t kArchivedMTime = 1500000000;

class ArchiveTorrentTest : public testing::Test {
 protected:
  ArchiveTorrentTest() {
    folder_.OnCore([&](SyncFilesController& c) {
      c.torrentController = &torrents_;
      ASSERT_TRUE(c.trashFolder->EnsureTrashFolder());
    });
  }
  ~ArchiveTorrentTest() override {
    EXPECT_TRUE(folder_.Fixture().WaitIdle());
    folder_.OnCore([&](SyncFilesController& c) {
      torrents_.RemoveAllTorrents();
      torrents_.ProcessTorrents();
      c.torrentController = nullptr;
    });
  }

  // An entry for name whose content is kArchived, and an archived copy of it
  // at archivedName recorded with kArchivedMTime and its size; bytes is what
  // the copy holds on disk (none when null).
  SyncFileEntry* AddArchived(const std::string& name, const std::string& archivedName,
                             const char* bytes) {
    SyncFileEntry* entry = folder_.AddFile(name, kArchived);
    folder_.OnCore([&](SyncFilesController& c) {
      const std::string path = c.trashFolder->GetArchivePath() + "/" + archivedName;
      if (bytes != nullptr) {
        ASSERT_TRUE(WriteFileText(path, bytes));
        FileTimes::SetTimes(path.c_str(), kArchivedMTime, true);
      }
      ASSERT_NE(c.trashFolder->AddFile(name, archivedName,
                                       SyncTrashFolderKey(entry->GetHashVector()), kArchivedMTime,
                                       static_cast<int64_t>(std::string(kArchived).size()), 0),
                nullptr);
    });
    return entry;
  }

  std::shared_ptr<ArchiveTorrent> Restore(SyncFileEntry* entry) {
    std::shared_ptr<ArchiveTorrent> torrent;
    folder_.OnCore([&](SyncFilesController& c) {
      torrent = std::make_shared<ArchiveTorrent>(c.settings);
      torrent->Init(entry, c.shared_from_this(), nullptr);
      torrents_.AddTorrent(torrent);
      torrent->Start();
    });
    WaitRemoved(*torrent);
    return torrent;
  }

  // Until the torrent's check has ended, then until the files controller
  // is idle (the move).
  void WaitRemoved(const ArchiveTorrent& torrent) {
    EXPECT_TRUE(WaitFor([&] {
      bool removed = false;
      folder_.OnCore([&](SyncFilesController&) { removed = torrent.IsDeleted(); });
      return removed;
    }));
    EXPECT_TRUE(folder_.Fixture().WaitIdle());
  }

  bool HasArchivedVersion(SyncFileEntry* entry) {
    bool has = false;
    folder_.OnCore(
        [&](SyncFilesController& c) { has = c.trashFolder->HasArchivedVersion(*entry); });
    return has;
  }

  PostDownloadFolder folder_;
  TorrentController torrents_;
};

TEST_F(ArchiveTorrentTest, AnUnchangedCopyIsMovedIntoPlaceAndLeavesTheArchive) {
  SyncFileEntry* entry = AddArchived("r.txt", "r.txt", kArchived);
  LogCapture log(LogCategory::kFiles);
  std::weak_ptr<ArchiveTorrent> watched = Restore(entry);
  EXPECT_EQ(ReadFileText(folder_.Path("r.txt")), kArchived);
  EXPECT_TRUE(log.Contains("change state from \"INVALID\" to \"RECHECK\""));
  EXPECT_TRUE(log.Contains("change state from \"RECHECK\" to \"POST_DOWNLOAD_WORK\""));
  EXPECT_TRUE(log.Contains("removing archive torrent for file: work complete, io: "));
  EXPECT_TRUE(log.Contains("Finished post-download-work for entry"));
  EXPECT_FALSE(HasArchivedVersion(entry)) << "the archive forgot the copy";
  EXPECT_TRUE(watched.expired()) << "let go when the move ended";
}

TEST_F(ArchiveTorrentTest, WithoutAnArchivedCopyTheTorrentIsRemovedBeforeAnyCheck) {
  SyncFileEntry* entry = folder_.AddFile("none.txt", kArchived);
  LogCapture log(LogCategory::kFiles);
  const std::shared_ptr<ArchiveTorrent> torrent = Restore(entry);
  EXPECT_TRUE(torrent->IsDeleted());
  EXPECT_EQ(log.CountContaining("removing archive torrent for file: invalid deleted file"), 1u);
  EXPECT_FALSE(log.Contains("\"RECHECK\""));
  EXPECT_EQ(torrent->GetErrorKind(), 0);
}

// A torrent removed while no job holds it leaves the controller on the core
// thread's next turn: it counts as loaded no longer than that, not until the
// per-second pass.
TEST_F(ArchiveTorrentTest, ATorrentRemovedWhileIdleLeavesTheControllerWithoutAPass) {
  SyncFileEntry* entry = folder_.AddFile("idle.txt", kArchived);
  const std::weak_ptr<ArchiveTorrent> watched = Restore(entry);
  EXPECT_TRUE(WaitFor([&] {
    size_t loaded = 1;
    folder_.OnCore([&](SyncFilesController&) { loaded = torrents_.GetLoadedTorrentCount(); });
    return loaded == 0;
  }));
  EXPECT_TRUE(watched.expired());
}

// Neither is a failure of the file, which its peers then supply: a torrent
// error here would hold the file back as a failed download without any
// error to show.
TEST_F(ArchiveTorrentTest, AMissingOrModifiedCopyIsNotMovedAndIsForgotten) {
  struct Case {
    const char* name;
    const char* bytes;  // what the copy holds; null: no copy on disk
    const char* line;
  };
  const Case cases[] = {
      {"missing", nullptr, "looks like archive file was deleted, path="},
      {"another size", "the archived version, edited", "\" was modified, "},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "m" + std::to_string(n++) + ".txt";
    SyncFileEntry* entry = AddArchived(name, name, c.bytes);
    LogCapture log(LogCategory::kFiles);
    const std::shared_ptr<ArchiveTorrent> torrent = Restore(entry);
    EXPECT_TRUE(log.Contains(c.line)) << c.name;
    EXPECT_FALSE(log.Contains("POST_DOWNLOAD_WORK")) << c.name;
    EXPECT_TRUE(log.Contains("removing archive torrent for file: work complete")) << c.name;
    EXPECT_FALSE(ReadFileText(folder_.Path(name)) == kArchived) << c.name;
    EXPECT_FALSE(HasArchivedVersion(entry)) << c.name;
    EXPECT_EQ(torrent->GetError(), nullptr) << c.name;
    EXPECT_TRUE(torrent->GetArchivedCopy().IsEmpty()) << c.name;
  }
}

// A copy that cannot be examined fails the restore with what the storage
// answered, a real error the folder can show.
TEST_F(ArchiveTorrentTest, ACopyThatCannotBeExaminedFailsWithTheStoragesError) {
  folder_.OnCore([&](SyncFilesController& c) {
    ASSERT_TRUE(WriteFileText(c.trashFolder->GetArchivePath() + "/blocker", "a file"));
  });
  SyncFileEntry* entry = AddArchived("u.txt", "blocker/u.txt", nullptr);
  const std::shared_ptr<ArchiveTorrent> torrent = Restore(entry);
  ASSERT_NE(torrent->GetError(), nullptr);
  EXPECT_TRUE(torrent->GetError()->GetError().IsError());
  EXPECT_EQ(torrent->GetError()->GetError().system_error, ENOTDIR);
  EXPECT_FALSE(HasArchivedVersion(entry));
}

TEST_F(ArchiveTorrentTest, TwoRestoresTakeTwoCopiesAndAnUnusedCopyIsFreeAgain) {
  SyncFileEntry* first = AddArchived("a.txt", "a.txt", kArchived);
  folder_.OnCore([&](SyncFilesController& c) {
    const std::string path = c.trashFolder->GetArchivePath() + "/a.1.txt";
    ASSERT_TRUE(WriteFileText(path, kArchived));
    FileTimes::SetTimes(path.c_str(), kArchivedMTime, true);
    ASSERT_NE(c.trashFolder->AddFile("a.txt", "a.1.txt", SyncTrashFolderKey(first->GetHashVector()),
                                     kArchivedMTime,
                                     static_cast<int64_t>(std::string(kArchived).size()), 1),
              nullptr);
  });
  // Two torrents taking their copies on the core thread, before either
  // check has run.
  std::shared_ptr<ArchiveTorrent> one;
  std::shared_ptr<ArchiveTorrent> two;
  std::string onePath;
  std::string twoPath;
  LogCapture log(LogCategory::kFiles);
  folder_.OnCore([&](SyncFilesController& c) {
    one = std::make_shared<ArchiveTorrent>(c.settings);
    one->Init(first, c.shared_from_this(), nullptr);
    two = std::make_shared<ArchiveTorrent>(c.settings);
    two->Init(first, c.shared_from_this(), nullptr);
    // The entry changes while the copies are checked: neither moves.
    one->Start();
    two->Start();
    onePath = one->GetArchivedCopy().path;
    twoPath = two->GetArchivedCopy().path;
    first->SetOTime(first->GetOTime() + 1);
    EXPECT_FALSE(c.trashFolder->HasArchivedVersion(*first)) << "both copies are in use";
  });
  EXPECT_FALSE(onePath.empty());
  EXPECT_FALSE(twoPath.empty());
  EXPECT_NE(onePath, twoPath);
  WaitRemoved(*one);
  WaitRemoved(*two);
  EXPECT_EQ(log.CountContaining("Won't move file from archive, entry has changed"), 2u);
  folder_.OnCore([&](SyncFilesController&) {
    one.reset();
    two.reset();
  });
  EXPECT_TRUE(HasArchivedVersion(first)) << "the destroyed torrents handed their copies back";
}

}  // namespace
