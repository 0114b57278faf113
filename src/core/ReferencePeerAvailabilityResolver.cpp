#include "core/ReferencePeerAvailabilityResolver.h"

#include "logging/Log.h"
#include "logging/LogCategory.h"

bool ReferencePeerAvailabilityResolver::HasFile(const SyncFileEntry& /*entry*/) const {
  LogDebug(LogCategory::kFiles,
           "ReferencePeerAvailabilityResolver: no full-files availability of the peer yet");
  return false;
}
