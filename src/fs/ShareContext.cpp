#include "fs/ShareContext.h"

#include "core/SettingsRecords.h"
#include "fs/FSBridgeImplBase.h"

bool ShareContext::KeepsRemoteTimes() const {
  if (CoreSettings().ignore_mtime_assign_errors.load(std::memory_order_relaxed)) return true;
  return bridge != nullptr && !bridge->SupportsSetFileTimes();
}
