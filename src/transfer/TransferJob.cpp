#include "transfer/TransferJob.h"

#include "logging/Log.h"

std::unique_ptr<TransferJob> TransferJob::Create(const Params& params, ErrorInfo& error) {
  error = ErrorInfo(SE_SM_NOT_INITIALIZED, "Transfer jobs cannot be created yet");
  LogMessage(LogCategory::kCore, "TJ: %s (job type %d)", error.message.c_str(), params.type);
  return nullptr;
}
