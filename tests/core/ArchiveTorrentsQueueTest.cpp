// The folder's archive restore queue: a missing file whose content the
// archive holds comes back from the archive instead of from peers, offered
// one by one or found by the tree scan after a load; what the archive cannot
// serve is left to the peers; a queued file is taken once, a full queue
// arms the scan, a transfer that cannot load torrents keeps its queue, and
// a file waits for a removed torrent of its path to go.

#include "core/ArchiveTorrentsQueue.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/CoreLock.h"
#include "core/TransferSettings.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/SyncTrashFolder.h"
#include "fs/SyncTrashFolderKey.h"
#include "logging/LogCategory.h"
#include "support/LogCapture.h"
#include "support/PostDownloadFolder.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"
#include "torrent/BaseTorrentFile.h"
#include "torrent/TorrentController.h"
#include "transfer/BaseTransfer.h"
#include "util/linux/FileTimes.h"

namespace {

constexpr const char* kQueueArchived = "the version the archive keeps";
constexpr int64_t kQueueArchivedMTime = 1500000000;

std::string ArchiveQueueLogText(const LogCapture& log) {
  std::string text;
  for (const std::string& line : log.Lines()) text += line + "\n";
  return text;
}

// A folder whose downloads and torrent loads a test switches on and off.
class RestoreTransfer : public BaseTransfer {
 public:
  RestoreTransfer() : BaseTransfer(kSyncFolder) {}
  ~RestoreTransfer() override { filesController.reset(); }
  bool CanStartNewDownloads() const override { return downloads; }
  bool CanLoadTorrents(int32_t) const override { return loads; }
  bool downloads = true;
  bool loads = true;
};

class ArchiveTorrentsQueueTest : public testing::Test {
 protected:
  ArchiveTorrentsQueueTest() {
    folder_.OnCore([&](SyncFilesController& c) {
      c.torrentController = &torrents_;
      c.initialized = true;
      ASSERT_TRUE(c.trashFolder->EnsureTrashFolder());
      // Made on the core thread: its tasks join the core thread's polls.
      transfer_ = std::make_unique<RestoreTransfer>();
      transfer_->settings = c.settings;
      transfer_->filesController = c.shared_from_this();
    });
  }
  ~ArchiveTorrentsQueueTest() override {
    EXPECT_TRUE(folder_.Fixture().WaitIdle());
    folder_.OnCore([&](SyncFilesController&) { transfer_.reset(); });
    // A removed torrent stays registered until its last read completes, and
    // on a busy machine an archive torrent's load can still be under way.
    EXPECT_TRUE(WaitFor([&] {
      bool released = false;
      folder_.OnCore([&](SyncFilesController&) {
        torrents_.RemoveAllTorrents();
        torrents_.ProcessTorrents();
        released = torrents_.GetLoadedTorrentCount() == 0;
      });
      return released;
    }));
    folder_.OnCore([&](SyncFilesController& c) { c.torrentController = nullptr; });
  }

  ArchiveTorrentsQueue& Queue() { return transfer_->GetArchiveTorrentsQueue(); }

  // A copy of content in the archive under archivedName, recorded under key.
  void Archive(const std::string& original, const std::string& archivedName,
               const SyncTrashFolderKey& key, const std::string& content = kQueueArchived) {
    folder_.OnCore([&](SyncFilesController& c) {
      const std::string path = c.trashFolder->GetArchivePath() + "/" + archivedName;
      ASSERT_TRUE(WriteFileText(path, content));
      FileTimes::SetTimes(path.c_str(), kQueueArchivedMTime, true);
      ASSERT_NE(c.trashFolder->AddFile(original, archivedName, key, kQueueArchivedMTime,
                                       static_cast<int64_t>(content.size()), 0),
                nullptr);
    });
  }

  // A missing file of the tree whose content the archive holds (the
  // fixture's hashes differ by the content's length).
  SyncFileEntry* AddArchived(const std::string& name, const std::string& content = kQueueArchived) {
    SyncFileEntry* entry = folder_.AddFile(name, content);
    std::string flat = name;
    for (char& c : flat) c = c == '/' ? '_' : c;
    Archive(name, flat, SyncTrashFolderKey(entry->GetHashVector()), content);
    return entry;
  }

  bool TryRestore(SyncFileEntry* entry) {
    bool taken = false;
    folder_.OnCore([&](SyncFilesController&) { taken = Queue().TryRestore(entry); });
    return taken;
  }

  bool IsQueued(SyncFileEntry* entry) {
    bool queued = false;
    folder_.OnCore([&](SyncFilesController&) { queued = Queue().IsQueued(entry); });
    return queued;
  }

  bool WaitRestored(const std::string& name, const std::string& content = kQueueArchived) {
    const bool moved = WaitFor([&] { return ReadFileText(folder_.Path(name)) == content; });
    return moved && folder_.Fixture().WaitIdle();
  }

  PostDownloadFolder folder_;
  TorrentController torrents_;
  std::unique_ptr<RestoreTransfer> transfer_;
  SyncTrashFolder::ArchivedVersion taken_;
};

TEST_F(ArchiveTorrentsQueueTest, AMissingFileTheArchiveHoldsIsMovedBackInsteadOfDownloaded) {
  SyncFileEntry* entry = AddArchived("back.txt");
  LogCapture log(LogCategory::kCore);
  EXPECT_TRUE(TryRestore(entry)) << "no peer is asked for it";
  ASSERT_TRUE(WaitRestored("back.txt"));
  EXPECT_TRUE(log.Contains("will try to restore file from archive \"back.txt\""));
  EXPECT_TRUE(log.Contains("in trash, will try to load torrent"));
  EXPECT_TRUE(log.Contains("back.txt\" with hash "));
  EXPECT_TRUE(log.Contains(", file will be moved from trash"));
  folder_.OnCore([&](SyncFilesController& c) {
    EXPECT_FALSE(c.trashFolder->HasArchivedVersion(*entry)) << "the copy left the archive";
    EXPECT_EQ(Queue().GetQueuedCount(), 0u);
  });
}

// What the archive cannot serve stays with the peers: the queue takes
// nothing and logs nothing.
TEST_F(ArchiveTorrentsQueueTest, WhatTheArchiveCannotServeIsLeftToThePeers) {
  SyncFileEntry* notArchived = folder_.AddFile("nowhere.txt", "not archived");
  SyncFileEntry* failed = AddArchived("failed.txt");
  folder_.OnCore([&](SyncFilesController&) { transfer_->SetDownloadFailed(failed); });
  // Hash-less files whose last rename another agent made: the archive keys
  // such a file only by a rename of this agent.
  SyncFileEntry* renamedElsewhere = folder_.AddFile("elsewhere.txt", "renamed elsewhere");
  SyncFileEntry* folderEntry = nullptr;
  folder_.OnCore([&](SyncFilesController& c) {
    renamedElsewhere->SetHash(ByteVector(), renamedElsewhere->GetSize(), 1);
    renamedElsewhere->SetRenameInfo(c.GetShare().agentKey + 1, 77);
    const SyncFileEntry folder(c.GetShare(), PathVector::FromString("dir", '/'), ByteVector(), 1,
                               0, SyncFileEntry::kTypeFolder);
    folderEntry = c.GetTree().InsertEntryCopy(folder);
  });
  Archive("elsewhere.txt", "elsewhere.txt", SyncTrashFolderKey::FromOtime(77));
  ASSERT_NE(folderEntry, nullptr);
  struct Case {
    const char* what;
    SyncFileEntry* entry;
  };
  const Case cases[] = {
      {"a file the archive does not hold", notArchived},
      {"a file whose download failed", failed},
      {"a hash-less file renamed by another agent", renamedElsewhere},
      {"a folder", folderEntry},
  };
  LogCapture log(LogCategory::kCore);
  for (const Case& c : cases) {
    EXPECT_FALSE(TryRestore(c.entry)) << c.what;
    EXPECT_FALSE(IsQueued(c.entry)) << c.what;
  }
  EXPECT_FALSE(log.Contains("ARCHIVE[")) << ArchiveQueueLogText(log);
}

TEST_F(ArchiveTorrentsQueueTest, AHashlessFileRenamedHereIsFoundByItsRename) {
  SyncFileEntry* entry = folder_.AddFile("renamed.txt", kQueueArchived);
  folder_.OnCore([&](SyncFilesController& c) {
    entry->SetHash(ByteVector(), entry->GetSize(), 1);
    entry->SetRenameInfo(c.GetShare().agentKey, 4242);
  });
  Archive("old name.txt", "old name.txt", SyncTrashFolderKey::FromOtime(4242));
  LogCapture log(LogCategory::kCore);
  EXPECT_TRUE(TryRestore(entry));
  EXPECT_TRUE(log.Contains("renamed.txt\" with ot 4242 in trash, will try to load torrent"))
      << ArchiveQueueLogText(log);
  EXPECT_TRUE(WaitFor([&] {
    return log.Contains("renamed.txt\" with ot 4242, file will be moved from trash");
  })) << ArchiveQueueLogText(log);
}

TEST_F(ArchiveTorrentsQueueTest, AQueuedFileIsTakenOnceAndAFullQueueArmsTheScan) {
  SyncFileEntry* first = AddArchived("first.txt");
  SyncFileEntry* second = AddArchived("second.txt", "the second file's content");
  folder_.Fixture().Set(TransferSettings::kArchiveQueueSize, "1");
  folder_.OnCore([&](SyncFilesController&) { transfer_->downloads = false; });
  LogCapture log(LogCategory::kCore);
  EXPECT_TRUE(TryRestore(first));
  EXPECT_TRUE(IsQueued(first)) << "kept while downloads cannot start";
  EXPECT_TRUE(TryRestore(first));
  EXPECT_EQ(log.CountContaining("will try to restore file from archive"), 1u)
      << "a queued file is not offered again";
  EXPECT_TRUE(TryRestore(second)) << "the archive holds it: no peer is asked";
  EXPECT_FALSE(IsQueued(second)) << "the queue holds its one entry";
  folder_.OnCore([&](SyncFilesController&) {
    // Armed to run at once: it may have run since.
    EXPECT_EQ(Queue().GetScanReason(), "TryRestore - queue is full");
    // Downloads may start but no torrent may load: the queue waits a second.
    transfer_->downloads = true;
    transfer_->loads = false;
    EXPECT_FALSE(Queue().ProcessQueue());
    EXPECT_TRUE(Queue().IsProcessArmed());
    EXPECT_EQ(Queue().GetProcessReason(),
              "ArchiveTorrentsQueue::ProcessQueue - transfer can't start new downloads");
    EXPECT_TRUE(Queue().IsQueued(first));
  });
  // Its copy was taken by another restore meanwhile: the file goes back to
  // the peers.
  folder_.OnCore([&](SyncFilesController& c) {
    taken_ = c.trashFolder->TakeArchivedVersion(*first);
    ASSERT_FALSE(taken_.IsEmpty());
    transfer_->loads = true;
    EXPECT_TRUE(Queue().ProcessQueue());
    EXPECT_FALSE(Queue().IsQueued(first));
    c.trashFolder->ReleaseArchivedVersion(taken_);
  });
  EXPECT_TRUE(log.Contains("Skip file \"" + folder_.Path("first.txt") + "\", not found in trash"))
      << ArchiveQueueLogText(log);
}

// A torrent removed when its entry changed (a peer's new version arrived
// while it seeded the old one) stays registered until its last disk job
// ends. The file the archive holds waits for it to go and then comes back
// from the archive: taken for the torrent that would fetch it, the file was
// dropped, and no peer was asked for it again.
TEST_F(ArchiveTorrentsQueueTest, AFileWaitsForTheRemovedTorrentOfItsPathAndComesBack) {
  SyncFileEntry* entry = AddArchived("changed.bin");
  std::shared_ptr<BaseTorrentFile> leaving;
  folder_.OnCore([&](SyncFilesController& c) {
    leaving = c.LoadTorrentForEntry(entry, BaseTorrentFile::kKindFile).torrent;
    ASSERT_NE(leaving, nullptr);
    leaving->AddIoRef();  // a disk job still under way
    leaving->Remove("entry changed (remote)");
  });
  ASSERT_NE(leaving, nullptr);
  LogCapture log(LogCategory::kCore);
  EXPECT_TRUE(TryRestore(entry)) << "no peer is asked for it";
  EXPECT_TRUE(IsQueued(entry)) << "kept while the removed torrent holds the path\n"
                               << ArchiveQueueLogText(log);
  EXPECT_FALSE(log.Contains("regular torrent found")) << ArchiveQueueLogText(log);
  folder_.OnCore([&](SyncFilesController&) { leaving->ReleaseIoRef(); });
  leaving.reset();
  // The agent's tick lets go of a removed torrent once it is idle.
  EXPECT_TRUE(WaitFor([&] {
    bool released = false;
    folder_.OnCore([&](SyncFilesController&) {
      torrents_.ProcessTorrents();
      released = torrents_.FindTorrentsByPath(entry->GetFullPath()).empty();
    });
    return released;
  }));
  EXPECT_TRUE(WaitRestored("changed.bin")) << ArchiveQueueLogText(log);
  EXPECT_FALSE(IsQueued(entry));
}

// A live torrent of the path fetches the file: the archive leaves it alone.
TEST_F(ArchiveTorrentsQueueTest, AFileALiveTorrentFetchesIsLeftToIt) {
  SyncFileEntry* entry = AddArchived("fetched.bin");
  folder_.OnCore([&](SyncFilesController& c) {
    ASSERT_NE(c.LoadTorrentForEntry(entry, BaseTorrentFile::kKindFile).torrent, nullptr);
  });
  LogCapture log(LogCategory::kCore);
  EXPECT_TRUE(TryRestore(entry));
  EXPECT_TRUE(log.Contains("regular torrent found")) << ArchiveQueueLogText(log);
  EXPECT_FALSE(IsQueued(entry));
  folder_.OnCore([&](SyncFilesController& c) {
    EXPECT_TRUE(c.trashFolder->HasArchivedVersion(*entry)) << "the copy stays in the archive";
  });
}

TEST_F(ArchiveTorrentsQueueTest, TheScanAfterALoadRestoresEveryMissingArchivedFile) {
  AddArchived("one.txt");
  AddArchived("two.txt", "two's content");
  SyncFileEntry* notArchived = folder_.AddFile("three.txt", "three");
  LogCapture log(LogCategory::kCore);
  folder_.OnCore([&](SyncFilesController&) { Queue().OnFilesControllerLoaded(); });
  EXPECT_TRUE(WaitRestored("one.txt"));
  EXPECT_TRUE(WaitRestored("two.txt", "two's content"));
  EXPECT_FALSE(IsQueued(notArchived));
  EXPECT_EQ(log.CountContaining("will try to restore file from archive"), 2u) << ArchiveQueueLogText(log);
}

}  // namespace
