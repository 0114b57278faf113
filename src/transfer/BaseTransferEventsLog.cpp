#include <string>

#include "orx/TransferEventHandler.h"
#include "transfer/BaseTransfer.h"

// The file the transfer's events handler writes this hour, by the handler's
// own naming (the job's name as folder, its job id in the file name).
std::string BaseTransfer::GetCurrentEventsLogPath() {
  return eventsLog_ != nullptr ? eventsLog_->GetCurrentLogPath() : std::string();
}
