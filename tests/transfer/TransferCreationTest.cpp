#include <gtest/gtest.h>

#include <memory>

#include "core/RunContext.h"
#include "orx/marlund-cpu/MarlundCpuSyncFolder.h"
#include "support/LogCapture.h"
#include "transfer/SyncFolder.h"
#include "transfer/TransferJob.h"

namespace {

// Folders and jobs are not built: every entry point makes nothing and says
// why, to the caller and to the log.
TEST(TransferCreationTest, TheEntryPointsReportThatNothingCanBeCreatedYet) {
  const auto runContext = std::make_shared<RunContext>();
  LogCapture capture;
  ErrorInfo folderError;
  EXPECT_FALSE(SyncFolder::Create(runContext, folderError));
  ErrorInfo cpuError;
  EXPECT_FALSE(MarlundCpuSyncFolder::Create(runContext, cpuError));
  ErrorInfo jobError;
  TransferJob::Params params;
  params.runContext = runContext;
  params.type = TransferJob::kSlave;
  EXPECT_FALSE(TransferJob::Create(params, jobError));

  for (const ErrorInfo* error : {&folderError, &cpuError, &jobError}) {
    EXPECT_EQ(error->sync_error, SE_SM_NOT_INITIALIZED);
    EXPECT_TRUE(capture.Contains(error->message)) << error->message;
  }
  EXPECT_EQ(folderError.message, "Sync folders cannot be created yet");
  EXPECT_TRUE(capture.Contains("TJ: Transfer jobs cannot be created yet (job type 2)"));
}

}  // namespace
