#include "core/desktop/SyncDesktopLogic.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/PeerID.h"
#include "core/SettingsFixture.h"
#include "core/SettingsRecords.h"
#include "core/SyncError.h"
#include "core/SyncManager.h"
#include "support/FakeFilesController.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"
#include "support/TestTransfer.h"

namespace {

class SyncDesktopLogicTest : public SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    Settings::MarkLoaded();
    UpdateCachedClocks();
    savedPeerId_ = PeerID::GetCurrent();
  }
  void TearDown() override {
    if (SyncManager::Instance() != nullptr) {
      ScopedCoreLock lock;
      SyncManager* manager = SyncManager::Instance();
      while (!manager->GetAllTransfers().empty()) {
        BaseTransfer* transfer = manager->GetAllTransfers().front();
        transfer->filesController.reset();
        manager->RemoveTransfer(transfer, false);
      }
    }
    // No files controller may outlive the core manager.
    fake_.reset();
    SyncManager::Destroy();
    PeerID::SetCurrent(savedPeerId_);
    SettingsFixture::TearDown();
  }

  // A started core manager with one sync folder over the fake controller's
  // folder, which holds "dir/a.txt".
  void StartCore() {
    SyncManager* manager = SyncManager::Create();
    ASSERT_TRUE(manager->LoadStateFile());
    ScopedCoreLock lock;
    manager->ApplyState();
    ASSERT_TRUE(SyncManager::IsStarted());
    fake_ = std::make_unique<FakeFilesController>();
    fake_->Install();
    fake_->AddFile("dir/a.txt", 10, 1000);
    auto* folder = new TestTransfer(BaseTransfer::kSyncFolder, 7, 0);
    folder->folderPath = fake_->Folder().Path();
    folder->filesController = fake_->Shared();
    manager->RegisterSyncFolder(folder);
  }

  // Before the start: where the folder will be.
  std::string Root() const { return fake_ != nullptr ? fake_->Folder().Path() : root_.Path(); }

  std::unique_ptr<FakeFilesController> fake_;
  TempFolder root_;
  PeerID savedPeerId_;
};

TEST_F(SyncDesktopLogicTest, ARequestBeforeTheStartRunsAtTheFirstTickAfterIt) {
  ASSERT_FALSE(SyncManager::IsStarted());
  ASSERT_FALSE(CoreSettings().is_firstrun_window_shown.load());
  SyncDesktopLogic logic;
  LogCapture log(0x80000002u);
  const std::string missing = Root() + "/dir/none.txt";
  EXPECT_EQ(logic.StopDownloadingFile(missing), SE_SD_OPERATION_DELAYED);
  EXPECT_EQ(logic.GetQueuedCount(), 1u);
  // Ticks before the start keep it.
  logic.OnSecondsTick(0);
  EXPECT_EQ(logic.GetQueuedCount(), 1u);

  StartCore();
  ScopedCoreLock lock;
  logic.OnSecondsTick(0);
  EXPECT_EQ(logic.GetQueuedCount(), 0u);
  EXPECT_TRUE(
      log.Contains("StopDownloadingFile: Unable to find entry for path \"" + missing + "\" error "))
      << "it ran, with no desktop setting";
  EXPECT_FALSE(log.Contains("assert failed"));
}

TEST_F(SyncDesktopLogicTest, PathsResolveToTheirFolderAndEntry) {
  StartCore();
  SyncDesktopLogic logic;
  LogCapture log(0x80000002u);
  ScopedCoreLock lock;
  struct Case {
    std::string path;
    uint64_t result;
  };
  const Case cases[] = {
      {Root() + "/dir/a.txt", 0},
      {Root() + "//dir//a.txt", 0},
      {Root(), SE_SD_SYNC_FOLDER_NOT_FOUND},
      {"/nowhere/a.txt", SE_SD_SYNC_FOLDER_NOT_FOUND},
      {Root() + "/dir/b.txt", SE_SD_SYNC_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(logic.StopDownloadingFile(c.path), c.result) << c.path;
  }
  BaseTransfer* folder = nullptr;
  SyncFileEntry* entry = nullptr;
  ASSERT_EQ(logic.ResolvePath(Root() + "//dir//a.txt", folder, entry), 0u);
  EXPECT_EQ(entry, fake_->Find("dir/a.txt"));
  EXPECT_EQ(folder->transferId, 7u);
  EXPECT_TRUE(log.Contains("StopDownloadingFile: Unable to find entry for path \"" + Root() +
                           "/dir/b.txt\" error " + std::to_string(SE_SD_SYNC_PATH_NOT_FOUND)));
  EXPECT_EQ(logic.GetQueuedCount(), 0u);
}

}  // namespace
