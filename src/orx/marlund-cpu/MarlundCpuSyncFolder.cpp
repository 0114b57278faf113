#include "orx/marlund-cpu/MarlundCpuSyncFolder.h"

#include "logging/Log.h"

std::unique_ptr<MarlundCpuSyncFolder> MarlundCpuSyncFolder::Create(
    const std::shared_ptr<RunContext>&, ErrorInfo& error) {
  error = ErrorInfo(SE_SM_NOT_INITIALIZED, "Scripted command folders cannot be created yet");
  LogMessage(LogCategory::kCore, "CPU: %s", error.message.c_str());
  return nullptr;
}
