#include <string>

#include "core/CoreClock.h"
#include "core/TransferEventsArchiveController.h"
#include "transfer/BaseTransfer.h"

std::string BaseTransfer::GetCurrentEventsLogPath() {
  constexpr int64_t kHour = 3600;
  const int64_t now = CachedWallClockSeconds();
  const std::string& id = GetFolderIdString();
  return TransferEventsArchiveController::GetEventsFolder() + "/" + id + "/events_log_" + id + "_" +
         std::to_string(now - now % kHour) + ".log";
}
