// A throttled OneDrive request marks the folders of its key, on the core
// thread, with the being-throttled warning.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/od/ODConnectionTraits.h"
#include "core/CoreLock.h"
#include "core/TransferWarningBeingThrottled.h"
#include "support/RunningMessageThread.h"
#include "support/TestTransfer.h"

namespace {

TEST(ODThrottlingTest, MatchingFoldersGetTheWarningAndARepeatRefreshesIt) {
  TestTransfer matching(BaseTransfer::kSyncFolder, 1, 0);
  matching.folderPath = "cloud://od/t/site/drive/Plans";
  TestTransfer otherDrive(BaseTransfer::kSyncFolder, 2, 0);
  otherDrive.folderPath = "cloud://od/t/site/other";
  TestTransfer local(BaseTransfer::kSyncFolder, 3, 0);
  local.folderPath = "/home/t/site/drive";
  TestTransfer invalid(BaseTransfer::kSyncFolder, 4, 0);
  invalid.folderPath = "cloud://od/t/site";
  const std::vector<BaseTransfer*> transfers = {&matching, &otherDrive, &local, &invalid};

  RunningMessageThread core;
  ASSERT_TRUE(core.RunAndWait([&] { MarkThrottledTransfers(transfers, "t/site/drive"); }));
  ASSERT_TRUE(core.RunAndWait([&] { MarkThrottledTransfers(transfers, "t/site/drive"); }));
  ScopedCoreLock lock;
  const int32_t type = TransferWarningBeingThrottled::kType;
  ASSERT_TRUE(matching.folderState->HasWarningOfType(type));
  auto warning = std::dynamic_pointer_cast<TransferWarningBeingThrottled>(
      *matching.folderState->FindWarningOfType(type));
  ASSERT_NE(warning, nullptr);
  EXPECT_EQ(warning->GetRequestCount(), 2u) << "one warning, refreshed";
  EXPECT_FALSE(otherDrive.folderState->HasWarningOfType(type));
  EXPECT_FALSE(local.folderState->HasWarningOfType(type));
  EXPECT_FALSE(invalid.folderState->HasWarningOfType(type));
}

}  // namespace
