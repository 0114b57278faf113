#include <algorithm>
#include <ctime>

#include "cloud/util/CloudStorage.h"
#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/EntryController.h"
#include "core/RunContext.h"
#include "core/SharedBufferPool.h"
#include "core/SyncManager.h"
#include "fs/ActivityScope.h"
#include "fs/ArchiveCleanupController.h"
#include "fs/DiskIO.h"
#include "fs/SyncFolderScannerHolder.h"
#include "fs/WorkerPool.h"
#include "fs/jobs/TreeScanTask.h"
#include "logging/DebugOptions.h"
#include "logging/Log.h"
#include "logging/SyncLogController.h"
#include "net/SyncDiscovery.h"
#include "net/util/WebCache.h"
#include "statistics/Stat.h"
#include "transfer/BaseTransfer.h"
#include "util/Interceptor.h"
#include "util/posix/SystemResources.h"

namespace {

constexpr char kTickEvent[] = "{\"id\":3}";

}  // namespace

void SyncManager::SecondsTick() {
  if (IsStopping()) return;
  AssertCoreLockHeld();
  if (Interceptor::IsOpen()) Interceptor::Exchange(kTickEvent, sizeof(kTickEvent) - 1);

  // A network change stops and restarts the transfers itself: they wait
  // for it to end.
  if (stopState_.IsEmpty() && !IsNetworkChangeRunning()) {
    // By index: a transfer's tick may remove transfers.
    for (size_t i = 0; i < transfers_.GetAll().size(); ++i) transfers_.GetAll()[i]->SecondsTick();
  }

  SyncDiscovery::TickAll();
  CloudStorage::Instance().SecondsTick();
  Stat::Instance().SecondsTick();
  bandwidthSchedule_.SecondsTick();
  pauseState_.SecondsTick();
  stopState_.SecondsTick();
  ScheduleFolderScans();

  const bool uploadsChanged = CloudStorage::Instance().TakeUploadIdsChanged();
  if (!(uploadsChanged ? SaveState() : SaveStateIfChanged())) {
    LogMessage(LogCategory::kCore, "SyncManager::SecondsTick: fails to save configuration file");
  }
  if (const int64_t retryAt = settingsSaveRetryAt_.load();
      retryAt != 0 && CachedMonotonicSeconds() >= retryAt) {
    SaveSettings();
  }
  // Changes reach history.dat after the history's delay, not only at shutdown.
  if (syncLogController_ != nullptr) syncLogController_->OnTick();
  UpdateTransferTotals();

  // One value for every listener, whatever the time a listener takes.
  const time_t now = static_cast<time_t>(CachedWallClockSeconds());
  FireCoreEvent(&SyncCoreListener::OnSecondsTick, now);

  if (DebugOptions* debugOptions = DebugOptions::Get()) debugOptions->WatchFile();
  if (runContext_ != nullptr && runContext_->folderScanner != nullptr) {
    runContext_->folderScanner->SecondsTick();
  }
  coreState_.SecondsTick();
  WebCache::CheckIdleListeners();
  systemResources_->Tick();
  // Without torrents there is nothing to unload.
  if (torrentController_.GetLoadedTorrentCount() > 0) torrentController_.ProcessTorrents();
  if (diskIO_ != nullptr) diskIO_->SecondsTick();
  sessionStatController_.SecondsTick();
  entryController_->SecondsTick();
  SharedBufferPool::Trim();
  freeHeapRelease_.Tick();
  if (workers_ != nullptr) workers_->CheckStuckJobs();
  TreeScanTask::PruneFinished();
  if (archiveCleanup_ != nullptr) archiveCleanup_->SecondsTick();
  ReportStuckJobs();
  SaveIdleUnloadedControllers();
  ActivityScope::CheckOpenScopes();
}

uint64_t SyncManager::GetDownloadRate() const {
  uint64_t rate = 0;
  for (const BaseTransfer* transfer : transfers_.GetAll()) {
    rate += static_cast<uint64_t>(std::max<int64_t>(transfer->downRate, 0));
  }
  return rate;
}

uint64_t SyncManager::GetUploadRate() const {
  uint64_t rate = 0;
  for (const BaseTransfer* transfer : transfers_.GetAll()) {
    rate += static_cast<uint64_t>(std::max<int64_t>(transfer->upRate, 0));
  }
  return rate;
}
