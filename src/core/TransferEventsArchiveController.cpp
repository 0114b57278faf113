#include "core/TransferEventsArchiveController.h"

#include "logging/Log.h"

void TransferEventsArchiveController::MigrateScriptLogs(std::map<std::string, std::string> paths) {
  LogMessage(LogCategory::kCore,
             "TransferEventsArchive: migration of %z archived script logs is not built yet, "
             "they stay in place",
             paths.size());
}
