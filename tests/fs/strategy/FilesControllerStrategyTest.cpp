#include "fs/strategy/FilesControllerStrategy.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <typeinfo>

#include "core/FolderParams.h"
#include "fs/FSMeta.h"
#include "fs/PVInfo.h"
#include "fs/SyncTrashFolder.h"
#include "fs/SyncTrashFolderKey.h"
#include "fs/jobs/RecheckLockedFilesJob.h"
#include "fs/posix/FSBridgeImpl.h"
#include "fs/strategy/ClusterFollowerStrategy.h"
#include "fs/strategy/ClusterLeaderStrategy.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/util/Handle.h"
#include "support/FakeFSMetaImpl.h"
#include "support/FakeFilesController.h"
#include "support/LogCapture.h"

namespace {

using Options = FakeFilesController::Options;

template <typename T>
bool Is(const FilesControllerStrategy& strategy) {
  return typeid(strategy) == typeid(T);
}

// The factory's decision table: access, selective, atomic, sync_deletions,
// and the class of each role.
TEST(FilesControllerStrategyFactoryTest, EveryRowYieldsItsClass) {
  struct Row {
    bool write;
    bool selective;
    bool atomic;
    bool syncDeletions;
    bool (*plain)(const FilesControllerStrategy&);
    bool (*leader)(const FilesControllerStrategy&);
    bool (*follower)(const FilesControllerStrategy&);
  };
  const Row rows[] = {
      {false, true, true, false, Is<WebSelectiveROStrategy>,
       Is<ClusterLeaderStrategy<WebSelectiveROStrategy>>,
       Is<ClusterFollowerStrategy<WebSelectiveROStrategy>>},
      {false, true, false, true, Is<WebSelectiveROStrategy>,
       Is<ClusterLeaderStrategy<WebSelectiveROStrategy>>,
       Is<ClusterFollowerStrategy<WebSelectiveROStrategy>>},
      {false, false, true, true, Is<AtomicStorageStrategy>,
       Is<ClusterLeaderStrategy<AtomicStorageStrategy>>,
       Is<ClusterFollowerStrategy<AtomicStorageStrategy>>},
      {false, false, false, false, Is<ReadOnlyStrategy>,
       Is<ClusterLeaderStrategy<ReadOnlyStrategy>>, Is<ClusterFollowerStrategy<ReadOnlyStrategy>>},
      {true, true, true, false, Is<WebSelectiveRWStrategy>,
       Is<ClusterLeaderStrategy<WebSelectiveRWStrategy>>,
       Is<ClusterFollowerStrategy<WebSelectiveRWStrategy>>},
      {true, false, true, true, Is<ReadWriteStrategy>, Is<ClusterLeaderStrategy<ReadWriteStrategy>>,
       Is<ClusterFollowerStrategy<ReadWriteStrategy>>},
      {true, false, false, false, Is<NoDeletionsReadWriteStrategy>,
       Is<ClusterLeaderStrategy<NoDeletionsReadWriteStrategy>>,
       Is<ClusterFollowerStrategy<NoDeletionsReadWriteStrategy>>},
  };
  int index = 0;
  for (const Row& row : rows) {
    for (uint8_t role : {0, 1, 5}) {
      FakeFilesController fake(
          Options{row.write, row.selective, row.atomic, role, row.syncDeletions});
      for (bool placeholders : {false, true}) {
        const auto strategy = FilesControllerStrategy::Create(
            fake.Controller(), fake.Controller().jobParams, placeholders);
        const auto check = role == 0 ? row.plain : role == 1 ? row.leader : row.follower;
        EXPECT_TRUE(check(*strategy)) << "row " << index << " role " << int{role};
        // A no-deletions folder is selective underneath.
        EXPECT_EQ(row.selective || (row.write && !row.syncDeletions), strategy->IsSelective())
            << "row " << index;
      }
    }
    ++index;
  }
}

TEST(FilesControllerStrategyFactoryTest, NoDeletionsIsSelectiveReadWriteUnderneath) {
  FakeFilesController fake(Options{true, false, false, 0, false});
  FilesControllerStrategy& strategy = fake.Install();
  EXPECT_NE(nullptr, dynamic_cast<WebSelectiveRWStrategy*>(&strategy));
  EXPECT_TRUE(strategy.IsSelective());
  EXPECT_FALSE(strategy.IsReadOnly());
}

TEST(FilesControllerStrategyFactoryTest, FollowerOfAReadWriteFolderIsReadOnly) {
  FakeFilesController fake(Options{true, false, false, 5, true});
  FilesControllerStrategy& strategy = fake.Install();
  EXPECT_TRUE(strategy.IsReadOnly());
  EXPECT_EQ(kFolderModeReadOnly, fake.Controller().kind);
  EXPECT_FALSE(strategy.IsSecretWritable());

  FakeFilesController plain;
  plain.Install();
  EXPECT_EQ(kFolderModeReadWrite, plain.Controller().kind);
  EXPECT_FALSE(plain.Strategy().IsReadOnly());
}

TEST(FilesControllerStrategyRebuildTest, AnAtomicFolderStaysAtomic) {
  FakeFilesController fake(Options{false, false, true, 0, true});
  fake.Install();
  ASSERT_TRUE(Is<AtomicStorageStrategy>(fake.Strategy()));
  fake.Share().clusterRole = 5;
  fake.Controller().RebuildStrategy();
  EXPECT_TRUE(Is<ClusterFollowerStrategy<AtomicStorageStrategy>>(fake.Strategy()));
  fake.Share().clusterRole = 0;
  fake.Controller().RebuildStrategy();
  EXPECT_TRUE(Is<AtomicStorageStrategy>(fake.Strategy()));
}

TEST(FilesControllerStrategyRebuildTest, ReadOnlyToReadWriteClearsTheLocalFilesTree) {
  FakeFilesController fake(Options{false, false, false, 0, true});
  fake.Install();
  fake.WriteFile("only-here.txt", "local", 1700000000);
  NewEntryRecord record = fake.Record("only-here.txt");
  fake.Strategy().OnLocalEntryFound(record);
  SyncFileEntryTree& local = fake.Controller().GetLocalFilesTree();
  ASSERT_EQ(1u, local.GetRoot().GetChildren().Size());

  // Invalidated files waiting to be cleared: the task is scheduled and the
  // scan reason is not kept.
  fake.Controller().invalidatedToUncheck = 2;
  fake.SetWriteAccess(true);
  fake.Controller().RebuildStrategy();
  EXPECT_TRUE(Is<ReadWriteStrategy>(fake.Strategy()));
  EXPECT_EQ(0u, local.GetRoot().GetChildren().Size());
  ASSERT_NE(nullptr, fake.Controller().uncheckInvalidatedFilesTask);
  EXPECT_EQ("RO->RW strategy change", fake.Controller().uncheckInvalidatedFilesTask->GetReason());
  EXPECT_FALSE(fake.Controller().pendingRescanReason.has_value());
  EXPECT_EQ(1u, fake.Listener().Count("announce:"));

  // Back to read-only: the clearing stops, logged as the controller always
  // wrote it.
  LogCapture log(0xFFFFFFFF);
  fake.SetWriteAccess(false);
  fake.Controller().RebuildStrategy();
  EXPECT_TRUE(
      log.Contains("FC[FAKE:0001]: abort unckecking invalidated files due to strategy "
                   "change"));
  EXPECT_FALSE(fake.Controller().uncheckInvalidatedFilesTask->IsArmed());
  EXPECT_EQ("Job permissions change", fake.Controller().pendingRescanReason);
}

TEST(FilesControllerStrategyRebuildTest, OverwriteModeOneKeepsTheLocalFilesTree) {
  // A follower never lets this agent write, so overwrite_changes applies.
  FakeFilesController fake(Options{true, false, false, 5, true});
  fake.Set(TransferSettings::kOverwriteChanges, "1");
  fake.Install();
  fake.WriteFile("only-here.txt", "local", 1700000000);
  NewEntryRecord record = fake.Record("only-here.txt");
  fake.Strategy().OnLocalEntryFound(record);
  fake.Share().clusterRole = 0;
  fake.Controller().RebuildStrategy();
  EXPECT_TRUE(Is<ReadWriteStrategy>(fake.Strategy()));
  EXPECT_EQ(1u, fake.Controller().GetLocalFilesTree().GetRoot().GetChildren().Size());
  EXPECT_EQ("Job permissions change", fake.Controller().pendingRescanReason);
}

TEST(FilesControllerStrategyCommonTest, DataSourceChoice) {
  struct Case {
    const char* lazy;
    const char* preferNet;
    const char* forced;
    bool withEntry;
    bool forceUpdate;
    int kind;
    int source;
  };
  const Case cases[] = {
      {"true", "true", "false", true, false, 5, 1},  {"true", "true", "false", true, false, 3, 2},
      {"false", "true", "false", true, false, 1, 1}, {"true", "true", "false", false, false, 1, 2},
      {"true", "true", "false", true, true, 1, 1},   {"true", "true", "false", true, false, 1, 2},
      {"true", "false", "true", true, false, 1, 2},  {"true", "false", "false", true, false, 1, 1},
  };
  for (const Case& c : cases) {
    FakeFilesController fake;
    fake.Set(TransferSettings::kLazyIndexing, c.lazy);
    fake.Set(TransferSettings::kPreferNetOverDiskOperations, c.preferNet);
    fake.Set(TransferSettings::kPreferNetOverDiskOperationsForced, c.forced);
    fake.Install();
    SyncFileEntry* file = fake.AddFile("f.bin", 100, 1700000000);
    file->SetForceUpdate(c.forceUpdate);
    EXPECT_EQ(c.source, fake.Strategy().ChooseDataSource(c.withEntry ? file : nullptr, c.kind))
        << c.lazy << c.preferNet << c.forced << c.withEntry << c.forceUpdate << c.kind;
  }
}

TEST(FilesControllerStrategyCommonTest, JobOfAnotherAgentsFileWithoutHashIsRefused) {
  FakeFilesController fake;
  fake.Install();
  SyncFileEntry* file = fake.AddFile("f.bin", 100, 1700000000);
  PVInfo known;
  known.type = 1;
  PVInfo current;
  current.type = 1;
  current.hash = ByteVector("abc", 3);
  LogCapture log(0xFFFFFFFF);
  EXPECT_FALSE(fake.Strategy().ShouldPerformJob(file, known, current, false));
  EXPECT_TRUE(log.Contains("FC[FAKE:0001]: won't perform job for entry"));
  EXPECT_TRUE(fake.Strategy().ShouldPerformJob(file, known, current, true));
  known.hash = current.hash;
  EXPECT_TRUE(fake.Strategy().ShouldPerformJob(file, known, current, false));
  fake.Controller().initialPeriodic = true;
  known.hash.clear();
  EXPECT_TRUE(fake.Strategy().ShouldPerformJob(file, known, current, false));
}

TEST(FilesControllerStrategyCommonTest, SelectiveRemovalKeepsFilesAndRefetchesOnlyPinnedOnes) {
  FakeFilesController fake(Options{true, true, false, 0, true});
  fake.Install();
  SyncFileEntry* folder = fake.AddFolder("dir");
  SyncFileEntry* plain = fake.AddFile("dir/plain.bin", 100, 1700000000);
  SyncFileEntry* pinned = fake.AddFile("dir/pinned.bin", 100, 1700000000);
  pinned->SetAlwaysSelectedSelf(true);
  const uint64_t saves = fake.Controller().GetSaveCount();

  fake.Strategy().OnLocalEntryRemoved(fake.Info("dir"), folder);
  for (SyncFileEntry* entry : {folder, plain, pinned}) {
    EXPECT_FALSE(entry->IsSelectedForDownload()) << entry->GetRelativePath();
    EXPECT_EQ(SyncFileEntry::kStateCreated, entry->GetState()) << "no deletion is published";
  }
  EXPECT_EQ(100u, plain->GetSize());
  EXPECT_EQ(0u, pinned->GetHavePieces());
  EXPECT_TRUE(pinned->IsPendingDiskOperation());
  // One refetch for the pinned file, one apply job for the removal itself.
  EXPECT_EQ(2u, fake.CountJobs("FileEntryJob"));
  EXPECT_EQ(saves + 1, fake.Controller().GetSaveCount());
}

TEST(FilesControllerStrategyCommonTest, TheSharedRemovalRefusesALocalRemoval) {
  FakeFilesController fake;
  fake.Install();
  SyncFileEntry* file = fake.AddFile("f.bin", 100, 1700000000);
  EXPECT_DEATH(fake.Strategy().FilesControllerStrategy::RemoveEntry(file, true), "");
}

TEST(FilesControllerStrategyCommonTest, UpdateFilterOfInvalidatedEntries) {
  FakeFilesController fake;
  fake.Install();
  fake.Folder().Write("dir/x", "x");
  SyncFileEntry* folder = fake.AddFolder("dir");
  folder->SetInvalidated(fake.Share(), true);
  EXPECT_TRUE(fake.Strategy().OnEntryUpdated(folder, fake.Info("dir")));

  fake.WriteFile("f.bin", std::string(100, 'x'), 1600000000);
  SyncFileEntry* file = fake.AddFile("f.bin", 100, 1700000000);
  file->SetInvalidated(fake.Share(), true);
  EXPECT_FALSE(fake.Strategy().OnEntryUpdated(file, fake.Info("f.bin")));

  file->SetInvalidated(fake.Share(), false);
  LogCapture log(0xFFFFFFFF);
  EXPECT_TRUE(fake.Strategy().OnEntryUpdated(file, fake.Info("f.bin")));
  EXPECT_TRUE(log.Contains("FC[FAKE:0001]: Entry \"" + fake.Folder().Path() +
                           "/f.bin\" was updated, current state: "));
}

TEST(FilesControllerStrategyCommonTest, WriteAttributesMakesFoldersAndEmptyFiles) {
  FakeFilesController fake;
  // File ids are tracked: the folder's new items report theirs.
  fake.Set(TransferSettings::kFsQueryFileId, "true");
  fake.Install();
  SyncFileEntry* folder = fake.AddFolder("made");
  folder->SetFlag(1, SyncFileEntry::kExists, false);
  ByteVector fileId;
  const FileEntryFSError result = fake.Strategy().WriteAttributes(
      folder, SyncFileInfo::CreateEmpty(), fake.Folder() / "made", fileId);
  EXPECT_EQ(0u, result.kind);
  EXPECT_EQ(SyncFileInfo::kTypeFolder, fake.Info("made").GetEntryType());
  EXPECT_TRUE(folder->ExistsOnDisk(false));
  EXPECT_EQ(SyncFileId::kSize, fileId.size());

  // An empty file is made with its times.
  SyncFileEntry* empty = fake.AddFile("made/empty", 0, 1650000000, 'h', false);
  EXPECT_EQ(0u, fake.Strategy()
                    .WriteAttributes(empty, SyncFileInfo::CreateEmpty(),
                                     fake.Folder() / "made/empty", fileId)
                    .kind);
  EXPECT_EQ(1650000000, fake.Info("made/empty").GetMTime());
  EXPECT_TRUE(empty->ExistsOnDisk(false));

  // A symbolic link cannot be made from a handle: the failure is a record.
  SyncFileEntry link(fake.Share(), PathVector::FromString("link", '/'),
                     SyncFileEntry::kTypeSymlink);
  SyncFileEntry* treeLink = fake.Controller().GetTree().InsertEntryCopy(link);
  LogCapture log(0xFFFFFFFF);
  const FileEntryFSError failed = fake.Strategy().WriteAttributes(
      treeLink, SyncFileInfo::CreateEmpty(), fake.Folder() / "link", fileId);
  EXPECT_EQ(2u, failed.kind);
  EXPECT_TRUE(log.Contains("unable to create on disk non-downloadable entry"));
}

// A local storage that poses as one keeping metadata with its objects: the
// metadata each item was created with, by path ("" when none came).
class MetaKeepingBridge final : public FSBridgeImpl {
 public:
  class Handle final : public FileHandle {
   public:
    Handle(std::string path, std::map<std::string, std::string>& created)
        : FileHandle(std::move(path)), created_(created) {}
    using FileHandle::CreateItem;
    bool CreateItem(bool executable, const void* extra, const std::string* linkTarget) override {
      const auto* meta = static_cast<const FSMeta*>(extra);
      created_[path_] = meta != nullptr ? meta->GetImpl()->ToDebugString() : "";
      return FileHandle::CreateItem(executable, linkTarget);
    }

   private:
    std::map<std::string, std::string>& created_;
  };

  bool SupportsFSMeta() const override { return true; }
  FSMeta CreateFSMetaForEntry(const FSMetaFields& fields, const ShareContext&) const override {
    FSMeta meta = FakeFSMetaImpl::Make(fields);
    meta.GetImpl()->SetString("mtime", std::to_string(fields.mtime), false);
    return meta;
  }
  std::shared_ptr<SyncHandle> CreateHandle(const std::string& path,
                                           uint32_t entryType) const override {
    if (entryType != SyncHandle::kTypeEmptyFile) return FSBridgeImpl::CreateHandle(path, entryType);
    return std::make_shared<Handle>(path, created);
  }

  mutable std::map<std::string, std::string> created;
};

// On such a storage an empty file is created with the entry's metadata, in
// the one request that makes it: no later write brings it.
TEST(FilesControllerStrategyCommonTest, AnEmptyFileIsCreatedWithTheEntrysMetadata) {
  FakeFilesController fake;
  fake.Install();
  const auto bridge = std::make_shared<MetaKeepingBridge>();
  fake.Share().bridge = bridge;
  SyncFileEntry* empty = fake.AddFile("empty", 0, 1577934245, 'h', false);
  ByteVector fileId;
  const std::string path = fake.Folder() / "empty";
  EXPECT_EQ(0u,
            fake.Strategy().WriteAttributes(empty, SyncFileInfo::CreateEmpty(), path, fileId).kind);
  ASSERT_EQ(bridge->created.count(path), 1u);
  EXPECT_EQ(bridge->created[path], "mtime=1577934245;");
  EXPECT_TRUE(empty->ExistsOnDisk(false));
}

TEST(FilesControllerStrategyCommonTest, SelectiveFoldersWriteOnlySelectedNonFiles) {
  FakeFilesController fake(Options{true, true, false, 0, true});
  fake.Install();
  SyncFileEntry* folder = fake.AddFolder("skipped");
  folder->SetSelectedForDownload(false);
  ByteVector fileId;
  EXPECT_EQ(0u, fake.Strategy()
                    .WriteAttributes(folder, SyncFileInfo::CreateEmpty(), fake.Folder() / "skipped",
                                     fileId)
                    .kind);
  EXPECT_FALSE(fake.Info("skipped").Exists());
}

TEST(FilesControllerStrategyCommonTest, ArchiveFailureIsLoggedWithItsError) {
  FakeFilesController fake;
  fake.Install();
  ASSERT_NE(nullptr, fake.Controller().trashFolder);
  LogCapture log(0xFFFFFFFF);
  // Without an archive the file is deleted, and there is none to delete.
  EXPECT_FALSE(fake.Strategy().ArchiveFile("a.txt", SyncTrashFolderKey(), 1, true));
  EXPECT_TRUE(log.Contains("FC[FAKE:0001]: unable to move file \"" + fake.Folder().Path() +
                           "/a.txt\" to trash, error: "));
}

TEST(FilesControllerStrategyCommonTest, RecheckTaskReadsItsInterval) {
  FakeFilesController fake;
  fake.Set(TransferSettings::kRecheckLockedFilesInterval, "77");
  fake.Install();
  fake.Strategy().RecheckLockedFiles();
  ASSERT_NE(nullptr, fake.Controller().recheckLockedFiles);
  EXPECT_EQ("RecheckLockedFiles", fake.Controller().recheckLockedFiles->GetName());
  EXPECT_EQ(77, fake.Controller().recheckLockedFiles->GetInterval());
}

TEST(FilesControllerStrategyCommonTest, LoadedEntriesAreSelectedOutsideSelectiveFolders) {
  FakeFilesController fake;
  fake.Install();
  SyncFileEntry* folder = fake.AddFolder("dir");
  folder->SetSelectedForDownload(false);
  fake.Strategy().OnEntryLoaded(folder);
  EXPECT_TRUE(folder->IsSelectedForDownload());
  EXPECT_TRUE(folder->IsPendingDiskOperation());
}

}  // namespace
