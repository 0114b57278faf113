#include "transfer/SyncFolder.h"

#include "logging/Log.h"

std::unique_ptr<SyncFolder> SyncFolder::Create(const std::shared_ptr<RunContext>&,
                                               ErrorInfo& error) {
  error = ErrorInfo(SE_SM_NOT_INITIALIZED, "Sync folders cannot be created yet");
  LogMessage(LogCategory::kCore, "SF: %s", error.message.c_str());
  return nullptr;
}
