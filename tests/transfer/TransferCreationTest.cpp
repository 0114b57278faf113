#include <gtest/gtest.h>

#include <memory>

#include "core/RunContext.h"
#include "orx/marlund-cpu/MarlundCpuSyncFolder.h"
#include "support/LogCapture.h"
#include "transfer/SyncFolder.h"
#include "transfer/TransferJob.h"

namespace {

// Sync folders and scripted command folders (kind 1, record type 1) are made;
// a job of no known type is refused, to the caller and to the log.
TEST(TransferCreationTest, SyncFoldersAreMadeAndUnknownKindsRefused) {
  const auto runContext = std::make_shared<RunContext>();
  LogCapture capture;
  ErrorInfo folderError;
  const std::unique_ptr<SyncFolder> folder = SyncFolder::Create(runContext, folderError);
  ASSERT_NE(folder, nullptr);
  EXPECT_FALSE(folderError.IsError());
  EXPECT_EQ(folder->GetKind(), BaseTransfer::kSyncFolder);
  ErrorInfo cpuError;
  const std::unique_ptr<MarlundCpuSyncFolder> cpuFolder =
      MarlundCpuSyncFolder::Create(runContext, cpuError);
  ASSERT_NE(cpuFolder, nullptr);
  EXPECT_FALSE(cpuError.IsError());
  EXPECT_EQ(cpuFolder->GetKind(), BaseTransfer::kSyncFolder);
  EXPECT_EQ(cpuFolder->GetFolderType(), 1);
  EXPECT_EQ(cpuFolder->folderKind, 1u);
  EXPECT_TRUE(cpuFolder->GetLastTreeHash().empty());
  ErrorInfo jobError;
  TransferJob::CreateParams params;
  params.runContext = runContext;
  params.type = 7;
  EXPECT_FALSE(TransferJob::Create(params, jobError));

  EXPECT_EQ(jobError.sync_error, SE_SM_INVALID_FOLDER_TYPE);
  EXPECT_TRUE(capture.Contains("TRANSFER: Invalid transfer job type (job type 7)"));
}

}  // namespace
