#include "fs/strategy/ClusterFollowerStrategy.h"

#include <gtest/gtest.h>

#include <string>

#include "fs/strategy/ClusterLeaderStrategy.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "support/FakeFilesController.h"

namespace {

using Options = FakeFilesController::Options;

TEST(ClusterFollowerStrategyTest, RemoteFilesAreTakenAsPresentWithoutAJob) {
  FakeFilesController fake(Options{true, false, false, 5, true});
  fake.Install();
  // A transfer job that is not continuous.
  fake.Controller().SetContinuousFileTransfer(false);
  SyncFileEntry* file = fake.AddFile("a.bin", 100, 1700000000, 'h', false);
  file->SetPVInfo(PVInfo::FromEntry(*file, fake.Share(), true), fake.Share());
  EXPECT_FALSE(fake.Strategy().PrepareEntryJob(file, nullptr));
  EXPECT_TRUE(file->HasAllPieces());
  EXPECT_FALSE(file->HasExtraPart19());

  // Continuous transfers move the data themselves: the kind's rule applies.
  fake.Controller().continuousFileTransfer = true;
  SyncFileEntry* other = fake.AddFile("b.bin", 100, 1700000000, 'h', false);
  EXPECT_TRUE(fake.Strategy().PrepareEntryJob(other, nullptr));
  EXPECT_FALSE(other->HasAllPieces());
}

TEST(ClusterFollowerStrategyTest, NoFoldersOrLinksOfItsOwn) {
  FakeFilesController fake(Options{true, false, false, 5, true});
  FilesControllerStrategy& strategy = fake.Install();
  SyncFileEntry* folder = fake.AddFolder("dir");
  folder->SetFlag(1, SyncFileEntry::kExists, false);
  ByteVector fileId;
  const FileEntryFSError result =
      strategy.WriteAttributes(folder, SyncFileInfo::CreateEmpty(), fake.Folder() / "dir", fileId);
  EXPECT_EQ(0u, result.kind);
  EXPECT_EQ(-1, result.id);
  EXPECT_TRUE(folder->IsPendingDiskOperation());
  EXPECT_FALSE(fake.Info("dir").Exists());
  EXPECT_EQ(2, strategy.ChooseDataSource(nullptr, 1));
  EXPECT_EQ(2, strategy.ChooseDataSource(folder, 5));
  EXPECT_FALSE(strategy.CanHandleRename(SyncFileInfo(), SyncFileInfo(), folder));
  EXPECT_FALSE(strategy.AcceptsEntryJob(folder, true));
}

TEST(ClusterFollowerStrategyTest, ASelectiveFollowerWritesUnselectedEntriesThroughItsKind) {
  FakeFilesController fake(Options{true, true, false, 5, true});
  FilesControllerStrategy& strategy = fake.Install();
  SyncFileEntry* folder = fake.AddFolder("dir");
  folder->SetSelectedForDownload(false);
  folder->SetPendingDiskOperation(false);
  ByteVector fileId;
  strategy.WriteAttributes(folder, SyncFileInfo::CreateEmpty(), fake.Folder() / "dir", fileId);
  EXPECT_FALSE(folder->IsPendingDiskOperation()) << "the selective kind skips it";
}

TEST(ClusterFollowerStrategyTest, LocalChangesGoToTheReadOnlyComplement) {
  FakeFilesController fake(Options{true, false, false, 5, true});
  fake.Set(TransferSettings::kOverwriteChanges, "0");
  fake.Install();
  SyncFileEntry* file = fake.AddFile("doc.txt", 100, 1700000000);
  fake.WriteFile("doc.txt", std::string(120, 'e'), 1700000010);
  NewEntryRecord record = fake.Record("doc.txt", 'e');
  EXPECT_EQ(nullptr, fake.Strategy().OnLocalEntryFound(record));
  EXPECT_TRUE(file->IsInvalidated());
  EXPECT_NE(0u, file->GetOwner()) << "no local version enters the tree";
}

TEST(ClusterLeaderStrategyTest, AWriteKindLeaderDropsTheLocalFilesTreeWhenActivated) {
  for (bool writeAccess : {true, false}) {
    FakeFilesController fake(Options{false, false, false, 0, true});
    fake.Install();
    fake.WriteFile("mine.txt", "mine", 1700000000);
    NewEntryRecord record = fake.Record("mine.txt");
    fake.Strategy().OnLocalEntryFound(record);
    const FileEntryArray& cached = fake.Controller().GetLocalFilesTree().GetRoot().GetChildren();
    ASSERT_EQ(1u, cached.Size());
    fake.SetWriteAccess(writeAccess);
    fake.Share().clusterRole = 1;
    fake.Controller().RebuildStrategy();
    EXPECT_EQ(writeAccess ? 0u : 1u, cached.Size()) << writeAccess;
    EXPECT_EQ("Job permissions change", fake.Controller().pendingRescanReason);
  }
}

TEST(ClusterLeaderStrategyTest, InvalidatedEntriesCountAsChangedForWriteKinds) {
  for (bool writeAccess : {true, false}) {
    FakeFilesController fake(Options{writeAccess, false, false, 1, true});
    fake.Install();
    fake.WriteFile("f.bin", std::string(100, 'x'), 1600000000);
    SyncFileEntry* file = fake.AddFile("f.bin", 100, 1700000000);
    file->SetInvalidated(fake.Share(), true);
    // A read kind lets the read-only rule say that an invalidated
    // non-empty file is not a change.
    EXPECT_EQ(writeAccess, fake.Strategy().OnEntryUpdated(file, fake.Info("f.bin")));
  }
}

TEST(ClusterLeaderStrategyTest, AFileOnTheStorageWithoutARecordedVersionIsUnchanged) {
  FakeFilesController fake(Options{true, false, false, 1, true});
  fake.Install();
  fake.Controller().SetContinuousFileTransfer(false);
  fake.WriteFile("f.bin", std::string(100, 'x'), 1600000000);
  SyncFileEntry* file = fake.AddFile("f.bin", 100, 1700000000);
  EXPECT_FALSE(fake.Strategy().OnEntryUpdated(file, fake.Info("f.bin")));
  fake.Controller().continuousFileTransfer = true;
  EXPECT_TRUE(fake.Strategy().OnEntryUpdated(file, fake.Info("f.bin")));
}

}  // namespace
