#include <gtest/gtest.h>

#include <memory>

#include "core/RunContext.h"
#include "orx/marlund-cpu/MarlundCpuSyncFolder.h"
#include "support/LogCapture.h"
#include "transfer/SyncFolder.h"
#include "transfer/TransferJob.h"

namespace {

// Sync folders are made; scripted command folders and the file-moving jobs
// are not built: their entry points make nothing and say why, to the caller
// and to the log.
TEST(TransferCreationTest, OnlySyncFoldersCanBeCreated) {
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
  params.type = TransferJob::kSlave;
  EXPECT_FALSE(TransferJob::Create(params, jobError));

  for (const ErrorInfo* error : {&cpuError, &jobError}) {
    EXPECT_EQ(error->sync_error, SE_SM_NOT_INITIALIZED);
    EXPECT_TRUE(capture.Contains(error->message)) << error->message;
  }
  EXPECT_TRUE(capture.Contains("TRANSFER: Transfer jobs of this type cannot be created yet (job type 2)"));
}

}  // namespace
