// Children missing from a listing are removed only after the drive check:
// with the folder's mutex file in place the removals go on, with it gone (as
// when the mount went away) nothing is removed.

#include "fs/jobs/VerifyFilesRemovedJob.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/SyncError.h"
#include "core/TransferSettings.h"
#include "fs/SyncMutexFile.h"
#include "fs/posix/FSBridgeImpl.h"
#include "logging/LogCategory.h"
#include "logging/LogClass.h"
#include "support/LogCapture.h"
#include "support/ScanFolderFixture.h"
#include "util/posix/PosixUtil.h"

namespace {

size_t CountOf(const std::vector<std::string>& paths, const std::string& path) {
  return static_cast<size_t>(std::count(paths.begin(), paths.end(), path));
}

class VerifyFilesRemovedJobTest : public testing::Test {
 protected:
  void SetUp() override {
    // Every scan a full one, so that each enters sub.
    fixture_.Set(TransferSettings::kFolderRescanIntervalHot, "0");
    ASSERT_EQ(mkdir(prefs_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(fixture_.Path("sub").c_str(), 0755), 0);
    fixture_.AddEntry("sub", true);
    fixture_.OnCore([&](SyncFilesController& c) {
      c.GetShare().serviceFolderPath = prefs_;
      // Written and checked at once: the drive is there.
      c.mutexFile = std::make_shared<SyncMutexFile>(
          c.settings, fixture_.Root(), prefs_,
          FSBridge(std::make_shared<FSBridgeImpl>(fixture_.Root())), ByteVector("share-T", 7), 1,
          false, std::weak_ptr<ErrorHandler>(), ".0001", std::nullopt, true, false);
      ASSERT_EQ(c.mutexFile->GetError(), SE_NO_ERROR);
    });
  }

  SYNC_ERROR MutexError() {
    SYNC_ERROR error = SE_NO_ERROR;
    fixture_.OnCore([&](SyncFilesController& c) { error = c.mutexFile->GetError(); });
    return error;
  }

  LogCapture log_{LogCategory::kFiles};
  ScanFolderFixture fixture_;
  const std::string prefs_ = fixture_.Path(".sync");
};

TEST_F(VerifyFilesRemovedJobTest, RemovalsWaitForTheMutexFile) {
  fixture_.AddEntry("sub/gone", false);
  fixture_.RunScan();
  LogClass::Instance().Flush();
  EXPECT_TRUE(log_.Contains("FC[T]: will verify that drive is mounted before proceeding path " +
                            fixture_.Path("sub/gone") + " removal"));
  EXPECT_EQ(CountOf(fixture_.Checks(), fixture_.Path("sub/gone")), 1u);
  EXPECT_EQ(MutexError(), SE_NO_ERROR);

  // The mutex files vanish, as they do when the drive is unmounted under a
  // folder that stays: the next missing child is not removed.
  for (const auto& item : std::filesystem::directory_iterator(prefs_)) {
    std::filesystem::remove_all(item.path());
  }
  fixture_.AddEntry("sub/later", false);
  fixture_.RunScan();
  // The drive check ran and failed; neither missing child was handed on.
  EXPECT_EQ(CountOf(fixture_.Checks(), fixture_.Path("sub/later")), 0u);
  EXPECT_EQ(CountOf(fixture_.Checks(), fixture_.Path("sub/gone")), 1u);
  EXPECT_NE(MutexError(), SE_NO_ERROR);
}

}  // namespace
