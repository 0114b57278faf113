#include "fs/SyncFilesController.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "core/CoreLock.h"
#include "core/FolderParams.h"
#include "core/TransferSettings.h"
#include "support/FakeMonotonicSeconds.h"

namespace {

// A started controller over a settings level of its own, under a test clock.
class SyncFilesControllerTest : public testing::Test {
 protected:
  SyncFilesControllerTest() {
    TransferSettings::RegisterDefaults(*root_);
    controller_.settings = std::make_shared<TransferSettings>(root_);
    controller_.initialized = true;
    controller_.SetRootPath("/data/docs");
  }

  void Set(TransferSettings::Key key, const char* text) {
    ASSERT_TRUE(controller_.settings->SetValueFromText(key, text));
  }
  // A scan of that kind runs from now and ends after seconds.
  void Scan(bool full, int64_t seconds) {
    controller_.RequestScan(false, "test");
    ASSERT_TRUE(controller_.IsScanRunning());
    clock_.Advance(seconds);
    controller_.OnScanFinished(full);
  }

  FakeMonotonicSeconds clock_;
  std::shared_ptr<TransferSettings> root_ = std::make_shared<TransferSettings>(nullptr);
  SyncFilesController controller_;
};

TEST_F(SyncFilesControllerTest, PeriodicScansNeedEverySwitchOn) {
  EXPECT_TRUE(controller_.ArePeriodicScansEnabled());
  struct Case {
    const char* name;
    void (*change)(SyncFilesController&);
  };
  const Case cases[] = {
      {"cluster role without scans",
       [](SyncFilesController& c) {
         c.clusterRole = SyncFilesController::kClusterRoleWithoutScans;
       }},
      {"virtual folder", [](SyncFilesController& c) { c.kind = kFolderModeVirtual; }},
      {"stored switch off", [](SyncFilesController& c) { c.periodicEnabled = false; }},
      {"interval 0",
       [](SyncFilesController& c) {
         c.settings->SetValueFromText(TransferSettings::kFolderRescanInterval, "0");
       }},
      {"rescans off",
       [](SyncFilesController& c) {
         c.settings->SetValueFromText(TransferSettings::kTransferJobRescanEnabled, "false");
       }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    SyncFilesController controller;
    controller.settings = std::make_shared<TransferSettings>(root_);
    test.change(controller);
    EXPECT_FALSE(controller.ArePeriodicScansEnabled());
    EXPECT_EQ(controller.GetNextScanTime(), -1);
  }
}

TEST_F(SyncFilesControllerTest, TheNextScanFollowsTheLastFullAndTheLastHotScan) {
  EXPECT_EQ(controller_.GetNextScanTime(), 0) << "never scanned: due at once";
  Scan(false, 5);
  EXPECT_EQ(controller_.GetNextScanTime(), 0) << "only a full scan ends that";

  Scan(true, 10);
  const int64_t fullEnd = clock_.Now();
  EXPECT_EQ(controller_.GetNextScanTime(), fullEnd + 3600);
  Set(TransferSettings::kFolderRescanIntervalHot, "0");
  EXPECT_EQ(controller_.GetNextScanTime(), fullEnd + 86400);
  Set(TransferSettings::kFolderRescanIntervalHot, "90000");
  EXPECT_EQ(controller_.GetNextScanTime(), fullEnd + 86400) << "the full interval is earlier";

  Set(TransferSettings::kFolderRescanIntervalHot, "3600");
  clock_.Advance(100);
  Scan(false, 20);
  EXPECT_EQ(controller_.GetNextScanTime(), clock_.Now() + 3600);
  Set(TransferSettings::kFolderRescanInterval, "60");
  EXPECT_EQ(controller_.GetNextScanTime(), fullEnd + 60);

  controller_.ForceNextPeriodicScan("IgnoreList change");
  EXPECT_EQ(controller_.GetNextScanTime(), 0);
  controller_.RequestScan(false, "");
  EXPECT_EQ(controller_.GetNextScanTime(), -1) << "a scan is under way";
  controller_.OnScanFinished(false);
  EXPECT_EQ(controller_.GetNextScanTime(), 0) << "a hot scan leaves the reason waiting";
  Scan(true, 1);
  EXPECT_EQ(controller_.GetNextScanTime(), clock_.Now() + 60);
}

TEST_F(SyncFilesControllerTest, AScanIsTakenOnlyByAStartedIdleController) {
  controller_.initialScanPending = true;
  controller_.RequestScan(false, "Initial scan");
  controller_.RequestScan(true, "Manually initiated");
  EXPECT_EQ(controller_.GetScanReason(), std::optional<std::string>("Initial scan"));
  controller_.OnScanFinished(true);
  EXPECT_FALSE(controller_.IsScanRunning());
  EXPECT_FALSE(controller_.initialScanPending);
  controller_.OnScanFinished(true);  // no scan: nothing to end
  EXPECT_EQ(controller_.GetNextScanTime(), clock_.Now() + 3600);

  SyncFilesController notStarted;
  notStarted.RequestScan(false, "");
  EXPECT_FALSE(notStarted.IsScanRunning());
  controller_.Stop();
  controller_.RequestScan(false, "");
  EXPECT_FALSE(controller_.IsScanRunning());
}

TEST_F(SyncFilesControllerTest, StorageErrorsComeFromTheFolderThenItsDatabase) {
  ScopedCoreLock lock;
  EXPECT_EQ(controller_.GetStorageError(false), SE_NO_ERROR);
  controller_.databaseError = SE_SETTINGS_NO_ACCESS;
  EXPECT_EQ(controller_.GetStorageError(false), SE_SETTINGS_NO_ACCESS);
  EXPECT_EQ(controller_.GetStorageError(true), SE_NO_ERROR);
  controller_.folderStorageError = SE_FS_NO_FOLDER;
  EXPECT_EQ(controller_.GetStorageError(false), SE_FS_NO_FOLDER);
  EXPECT_EQ(controller_.GetStorageError(true), SE_FS_NO_FOLDER);
}

TEST_F(SyncFilesControllerTest, MisuseIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(controller_.GetStorageError(true), "") << "without the core lock";
  controller_.clusterRole = SyncFilesController::kClusterRoleWithoutScans;
  EXPECT_DEATH(controller_.RequestScan(false, ""), "");
}

}  // namespace
