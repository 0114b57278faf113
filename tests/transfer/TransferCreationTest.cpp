#include <gtest/gtest.h>

#include <memory>

#include "core/RunContext.h"
#include "orx/marlund-cpu/MarlundCpuSyncFolder.h"
#include "support/LogCapture.h"
#include "transfer/SyncFolder.h"
#include "transfer/TransferJob.h"

namespace {

// Sync folders are made; scripted command folders are not built, and a job
// of no known type is refused: their entry points make nothing and say why,
// to the caller and to the log.
TEST(TransferCreationTest, SyncFoldersAreMadeAndUnknownKindsRefused) {
  const auto runContext = std::make_shared<RunContext>();
  LogCapture capture;
  ErrorInfo folderError;
  const std::unique_ptr<SyncFolder> folder = SyncFolder::Create(runContext, folderError);
  ASSERT_NE(folder, nullptr);
  EXPECT_FALSE(folderError.IsError());
  EXPECT_EQ(folder->GetKind(), BaseTransfer::kSyncFolder);
  ErrorInfo cpuError;
  EXPECT_FALSE(MarlundCpuSyncFolder::Create(runContext, cpuError));
  ErrorInfo jobError;
  TransferJob::CreateParams params;
  params.runContext = runContext;
  params.type = 7;
  EXPECT_FALSE(TransferJob::Create(params, jobError));

  EXPECT_EQ(cpuError.sync_error, SE_SM_NOT_INITIALIZED);
  EXPECT_TRUE(capture.Contains(cpuError.message)) << cpuError.message;
  EXPECT_EQ(jobError.sync_error, SE_SM_INVALID_FOLDER_TYPE);
  EXPECT_TRUE(capture.Contains("TRANSFER: Invalid transfer job type (job type 7)"));
}

}  // namespace
