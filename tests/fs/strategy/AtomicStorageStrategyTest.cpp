#include "fs/strategy/AtomicStorageStrategy.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fs/PVInfo.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "support/FakeFilesController.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"

namespace {

using Options = FakeFilesController::Options;

class AtomicStorageStrategyTest : public testing::Test {
 protected:
  AtomicStorageStrategyTest() : fake_(Options{false, false, true, 0, true}) {
    fake_.Controller().jobPath = job_.Path();
    fake_.Install();
  }

  FakeFilesController fake_;
  TempFolder job_;
};

TEST_F(AtomicStorageStrategyTest, PathsAreTheJobPath) {
  EXPECT_EQ(job_.Path(), fake_.Strategy().GetFolderPath());
  EXPECT_EQ(job_.Path(), fake_.Strategy().GetScanPath());
}

TEST_F(AtomicStorageStrategyTest, AnEntryWithNothingOnDiskRunsItsJob) {
  SyncFileEntry* file = fake_.AddFile("a.bin", 100, 1700000000, 'h', false);
  file->SetPendingDiskOperation(true);
  LogCapture log(0xFFFFFFFF);
  EXPECT_TRUE(fake_.Strategy().PrepareEntryJob(file, nullptr));
  EXPECT_TRUE(log.Contains("FC[FAKE:0001] (R/O-A): perform FileEntryJob for \"a.bin\""));
}

TEST_F(AtomicStorageStrategyTest, AFileAlreadyUnderTheJobPathIsTakenWithoutAJob) {
  const std::string placed = job_.Write("a.bin", std::string(100, 'x'));
  const SyncFileInfo info = SyncFileInfo::CreateLocal(placed);
  SyncFileEntry* file = fake_.AddFile("a.bin", 100, info.GetMTime(), 'h', false);
  file->SetPendingDiskOperation(true);
  // What a scan of the job path recorded: the same version.
  PVInfo onDisk = PVInfo::FromEntry(*file, fake_.Share(), true);
  file->SetPVInfo(onDisk, fake_.Share());
  LogCapture log(0xFFFFFFFF);
  EXPECT_FALSE(fake_.Strategy().PrepareEntryJob(file, nullptr));
  EXPECT_TRUE(file->IsPendingDiskOperation()) << "kept, unlike the common preparation";
  EXPECT_EQ(placed, file->GetNameOnDisk());
  EXPECT_TRUE(file->HasAllPieces());
  EXPECT_TRUE(log.Contains("(R/O-A): setting disk path: \"" + placed + "\""));
}

TEST_F(AtomicStorageStrategyTest, WithoutTheHashItWaitsForTheOwner) {
  SyncFileEntry* file = fake_.AddFile("a.bin", 100, 1700000000, 'h', false);
  file->SetHash(ByteVector(), 100, file->GetTotalPieces());
  file->SetPVInfo(PVInfo::FromEntry(*file, fake_.Share(), true), fake_.Share());
  LogCapture log(0xFFFFFFFF);
  EXPECT_FALSE(fake_.Strategy().PrepareEntryJob(file, nullptr));
  EXPECT_TRUE(file->HasFlag(1, SyncFileEntry::kWaitingFullIndexFromRemote));
  EXPECT_EQ(1u, fake_.Listener().Count("owner:a.bin"));
  EXPECT_TRUE(log.Contains("will wait for the full file hash from the owner"));
}

TEST_F(AtomicStorageStrategyTest, AMatchingFolderStillRunsItsJob) {
  SyncFileEntry* folder = fake_.AddFolder("dir");
  folder->SetPVInfo(PVInfo::FromEntry(*folder, fake_.Share(), true), fake_.Share());
  EXPECT_TRUE(fake_.Strategy().PrepareEntryJob(folder, nullptr));
}

// The strategy's tree has a pool of its own: the folder's tree goes on
// allocating and freeing after strategies come and go.
TEST_F(AtomicStorageStrategyTest, TheOwnTreeLeavesTheFolderTreesPoolAlone) {
  ReadOnlyStrategy& strategy = static_cast<ReadOnlyStrategy&>(fake_.Strategy());
  ASSERT_NE(&fake_.Controller().GetLocalFilesTree(), strategy.GetLocalFilesTree());
  EXPECT_NE(fake_.Controller().GetTree().GetAllocator(),
            strategy.GetLocalFilesTree()->GetAllocator());
  fake_.Controller().RebuildStrategy();
  fake_.Controller().RebuildStrategy();
  SyncFileEntry* file = fake_.AddFile("after.bin", 100, 1700000000);
  const uint64_t before = fake_.Controller().GetTree().GetFreeBytes();
  fake_.Controller().GetTree().RemoveEntry(file);
  EXPECT_GT(fake_.Controller().GetTree().GetFreeBytes(), before);
}

}  // namespace
