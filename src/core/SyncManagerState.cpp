#include "core/CoreClock.h"
#include "core/SyncManager.h"
#include "logging/Log.h"

namespace {

constexpr uint32_t kCoreLogMask = 0x8000;

}  // namespace

bool SyncManager::LoadStateFile() {
  LogDebug(kCoreLogMask, "SyncManager: the core state file is not built yet");
  return true;
}

void SyncManager::ApplyState() {
  startSecond_ = CachedMonotonicSeconds();
  started_.store(true);
  FireCoreEvent(&SyncCoreListener::OnCoreStarted);
}
