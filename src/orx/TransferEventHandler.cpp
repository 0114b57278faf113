#include "orx/TransferEventHandler.h"

#include <atomic>

#include "logging/Log.h"

void TransferEventHandler::ArchiveEventLog() {
  static std::atomic<bool> said{false};
  if (said.exchange(true)) return;
  LogDebug(LogCategory::kConsoleEvents,
           "HISTORY: a job's event log is not archived: the event log is not built yet");
}
