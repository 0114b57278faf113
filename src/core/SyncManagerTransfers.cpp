// The core manager's use of its registry of transfers: the removal, the
// unloading at shutdown and the per-second totals.

#include <sched.h>

#include "core/CoreClock.h"
#include "core/SyncManager.h"
#include "fs/SyncFilesController.h"
#include "logging/Log.h"
#include "statistics/Stat.h"
#include "transfer/BaseTransfer.h"

namespace {

constexpr int64_t kUnloadLogInterval = 10;

bool IsExpiredJob(const BaseTransfer* transfer) {
  return transfer->IsTransferJob() && transfer->jobState == BaseTransfer::kJobStateExpired;
}

}  // namespace

bool SyncManager::RemoveTransfer(BaseTransfer* transfer, bool deleteFiles) {
  const bool removed = transfers_.Remove(transfer, deleteFiles);
  MarkConfigDirty();
  return removed;
}

bool SyncManager::RemoveSyncFolder(BaseTransfer* transfer, bool deleteFiles) {
  ScopedCoreLock lock;
  if (transfer == nullptr) return false;
  if (!transfers_.IsSyncFolder(transfer)) {
    ASSERT_FAILED();
    return false;
  }
  return RemoveTransfer(transfer, deleteFiles);
}

bool SyncManager::RemoveSyncFolderById(uint64_t transferId, bool deleteFiles) {
  ScopedCoreLock lock;
  BaseTransfer* folder = FindTransferPosition(transferId, nullptr);
  if (folder == nullptr) {
    ASSERT_FAILED();
    return false;
  }
  return RemoveSyncFolder(folder, deleteFiles);
}

void SyncManager::AddUnloadingFilesController(std::shared_ptr<SyncFilesController>&& controller) {
  if (!controller) return;
  controller->Stop();
  unloadingFilesControllers_.push_back(std::move(controller));
}

bool SyncManager::AreTransfersUnloaded() {
  for (BaseTransfer* transfer : transfers_.GetAll()) {
    if (transfer->IsUnloaded()) continue;
    const int64_t now = CoreClock::seconds.load(std::memory_order_relaxed);
    if (now - lastUnloadLogSecond_ >= kUnloadLogInterval) {
      LogDebug(LogCategory::kCore, "unloading transfer [%R]", &transfer->GetLogTag());
      lastUnloadLogSecond_ = now;
    }
    torrentController_.ProcessTorrents();
    sched_yield();
    return false;
  }
  torrentController_.ProcessTorrents();
  if (torrentController_.GetLoadedTorrentCount() == 0) return true;
  sched_yield();
  return false;
}

void SyncManager::StopTransfersIO() {
  for (BaseTransfer* transfer : transfers_.GetAll()) {
    transfer->folderState->SetUploadPaused(true);
    transfer->folderState->SetDownloadPaused(true);
    if (transfer->filesController) transfer->filesController->Stop();
  }
  torrentController_.RemoveAllTorrents();
}

void SyncManager::UnloadTransfers() {
  StopTransfersIO();
  for (size_t i = 0; i < transfers_.GetAll().size(); ++i) {
    BaseTransfer* transfer = transfers_.GetAll()[i];
    // The bytes moved since the last second's tick reach the totals that
    // sync.dat keeps, saved after this.
    if (!transfer->IsDeletePending()) transfer->UpdateCounters();
    transfer->Shutdown();
  }
}

void SyncManager::UpdateTransferTotals() {
  transferTotals_.Reset();
  for (const BaseTransfer* transfer : transfers_.GetAll()) {
    if (!IsExpiredJob(transfer)) transferTotals_.Add(transfer->stats);
  }
  const bool moving = transferTotals_.downloadRate + transferTotals_.uploadRate != 0 ||
                      torrentController_.GetLoadedTorrentCount() > 0;
  syncing_ = stopState_.IsEmpty() && pauseState_.IsEmpty() && moving;
  // The agent's byte totals are the usage statistics', which outlive the
  // transfers that moved the bytes.
  const Stat& stat = Stat::Instance();
  transferTotals_.dataDown = static_cast<int64_t>(stat.dataTotalDownBytes.load());
  transferTotals_.dataUp = static_cast<int64_t>(stat.dataTotalUpBytes.load());
  transferTotals_.bytesDown = static_cast<int64_t>(stat.GetNetTotalDownBytes());
  transferTotals_.bytesUp = static_cast<int64_t>(stat.GetNetTotalUpBytes());
}

void SyncManager::ResetTransferTotals() {
  transferTotals_.Reset();
  Stat::Instance().Reset();
}
