// The core manager's registry of transfers: registration, the finders, the
// removal, the unloading at shutdown and the per-second totals.

#include <sched.h>

#include <algorithm>

#include "core/CoreClock.h"
#include "core/SyncManager.h"
#include "fs/SyncFilesController.h"
#include "logging/Log.h"
#include "statistics/Stat.h"
#include "transfer/BaseTransfer.h"

namespace {

constexpr int64_t kUnloadLogInterval = 10;

void SortByPriority(std::vector<BaseTransfer*>& transfers) {
  std::stable_sort(transfers.begin(), transfers.end(), [](BaseTransfer* a, BaseTransfer* b) {
    return a->GetPriority() > b->GetPriority();
  });
}

bool Contains(const std::vector<BaseTransfer*>& transfers, BaseTransfer* transfer) {
  return std::find(transfers.begin(), transfers.end(), transfer) != transfers.end();
}

template <typename Predicate>
BaseTransfer* FindFirst(const std::vector<BaseTransfer*>& transfers, Predicate predicate) {
  const auto found = std::find_if(transfers.begin(), transfers.end(), predicate);
  return found != transfers.end() ? *found : nullptr;
}

// A share's local-sync copy is the second transfer of the share inside this
// agent: look-ups by share id mean the first.
auto SharePredicate(const ByteVector& shareId) {
  return [&shareId](BaseTransfer* transfer) {
    return !transfer->localSync && transfer->shareId == shareId;
  };
}

// path names something below folder; folder itself is not below itself.
bool LiesInside(const std::string& path, const std::string& folder) {
  if (folder.empty() || path.size() <= folder.size() ||
      path.compare(0, folder.size(), folder) != 0) {
    return false;
  }
  return folder.back() == '/' || path[folder.size()] == '/';
}

bool IsExpiredJob(const BaseTransfer* transfer) {
  return transfer->IsTransferJob() && transfer->jobState == BaseTransfer::kJobStateExpired;
}

}  // namespace

bool SyncManager::AddTransfer(BaseTransfer* transfer) {
  AssertCoreLockHeld();
  if (transfer == nullptr || Contains(allTransfers_, transfer)) return false;
  allTransfers_.push_back(transfer);
  SortByPriority(allTransfers_);
  AnnounceTransferAdded(transfer);
  return true;
}

void SyncManager::RegisterSyncFolder(BaseTransfer* transfer) {
  if (!AddTransfer(transfer)) return;
  syncFolders_.push_back(transfer);
  SortByPriority(syncFolders_);
  AttachCoreListeners(transfer);
}

bool SyncManager::RegisterTransferJob(BaseTransfer* transfer) {
  if (!AddTransfer(transfer)) return false;
  transferJobs_.push_back(transfer);
  SortByPriority(transferJobs_);
  return true;
}

BaseTransfer* SyncManager::GetTransferById(uint64_t transferId) const {
  AssertCoreLockHeld();
  return FindFirst(allTransfers_, [transferId](BaseTransfer* transfer) {
    return transfer->transferId == transferId;
  });
}

BaseTransfer* SyncManager::GetTransferByJobId(uint64_t jobId) const {
  AssertCoreLockHeld();
  return FindFirst(allTransfers_,
                   [jobId](BaseTransfer* transfer) { return transfer->jobId == jobId; });
}

BaseTransfer* SyncManager::GetTransferByJobRunId(uint64_t jobRunId) const {
  AssertCoreLockHeld();
  return FindFirst(allTransfers_,
                   [jobRunId](BaseTransfer* transfer) { return transfer->jobRunId == jobRunId; });
}

BaseTransfer* SyncManager::GetTransferByShareID(const ByteVector& shareId) const {
  AssertCoreLockHeld();
  return FindFirst(allTransfers_, SharePredicate(shareId));
}

BaseTransfer* SyncManager::FindSyncFolderByShareID(const ByteVector& shareId) const {
  AssertCoreLockHeld();
  return FindFirst(syncFolders_, SharePredicate(shareId));
}

BaseTransfer* SyncManager::FindSyncFolderByPath(const std::string& path) const {
  AssertCoreLockHeld();
  return FindFirst(syncFolders_,
                   [&path](BaseTransfer* transfer) { return transfer->folderPath == path; });
}

BaseTransfer* SyncManager::FindSyncFolderContaining(const std::string& path) const {
  AssertCoreLockHeld();
  return FindFirst(syncFolders_, [&path](BaseTransfer* folder) {
    if (!folder->filesController) return false;
    if (LiesInside(path, folder->folderPath)) return true;
    if (!folder->IsFuseInUse()) return false;
    const std::string virtualFolder = folder->GetVirtualFolder();
    return virtualFolder == path || LiesInside(path, virtualFolder);
  });
}

BaseTransfer* SyncManager::FindTransferPosition(uint64_t transferId, size_t* index) const {
  AssertCoreLockHeld();
  for (size_t i = 0; i < syncFolders_.size(); ++i) {
    if (syncFolders_[i]->transferId != transferId) continue;
    if (index != nullptr) *index = i;
    return syncFolders_[i];
  }
  return nullptr;
}

bool SyncManager::RemoveTransfer(BaseTransfer* transfer, bool deleteFiles) {
  ForgetPendingTransfer(transfer);
  if (!Contains(allTransfers_, transfer)) ASSERT_FATAL();
  const auto folder = std::find(syncFolders_.begin(), syncFolders_.end(), transfer);
  if (folder != syncFolders_.end()) {
    syncFolders_.erase(folder);
    if (!transfer->Remove(deleteFiles)) {
      // It must delete its files first, and stays registered meanwhile.
      syncFolders_.push_back(transfer);
      SortByPriority(syncFolders_);
      MarkConfigDirty();
      return false;
    }
  } else if (!transfer->Remove(deleteFiles)) {
    MarkConfigDirty();
    return false;
  }
  std::erase(allTransfers_, transfer);
  std::erase(transferJobs_, transfer);
  delete transfer;
  MarkConfigDirty();
  return true;
}

bool SyncManager::RemoveSyncFolder(BaseTransfer* transfer, bool deleteFiles) {
  ScopedCoreLock lock;
  if (transfer == nullptr) return false;
  if (!Contains(syncFolders_, transfer)) {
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
  for (BaseTransfer* transfer : allTransfers_) {
    if (transfer->IsUnloaded()) continue;
    const int64_t now = CoreClock::seconds.load(std::memory_order_relaxed);
    if (now - lastUnloadLogSecond_ >= kUnloadLogInterval) {
      LogDebug(LogCategory::kCore, "unloading transfer [%R]", &transfer->GetLogTag());
      lastUnloadLogSecond_ = now;
    }
    torrentController_.UnloadUnprioritized();
    sched_yield();
    return false;
  }
  torrentController_.UnloadUnprioritized();
  if (torrentController_.GetTorrentCount() == 0) return true;
  sched_yield();
  return false;
}

void SyncManager::StopTransfersIO() {
  for (BaseTransfer* transfer : allTransfers_) {
    transfer->folderState->SetUploadPaused(true);
    transfer->folderState->SetDownloadPaused(true);
    if (transfer->filesController) transfer->filesController->Stop();
  }
  torrentController_.UnloadAll();
}

void SyncManager::UnloadTransfers() {
  StopTransfersIO();
  for (size_t i = 0; i < allTransfers_.size(); ++i) allTransfers_[i]->Shutdown();
}

void SyncManager::UpdateTransferTotals() {
  transferTotals_.Reset();
  for (const BaseTransfer* transfer : allTransfers_) {
    if (!IsExpiredJob(transfer)) transferTotals_.Add(transfer->stats);
  }
  const bool moving = transferTotals_.downloadRate + transferTotals_.uploadRate != 0 ||
                      torrentController_.GetTorrentCount() > 0;
  syncing_ = stopState_.IsEmpty() && pauseState_.IsEmpty() && moving;
  // The agent's byte totals are the usage statistics', which outlive the
  // transfers that moved the bytes.
  const Stat& stat = Stat::Instance();
  transferTotals_.dataDown = static_cast<int64_t>(stat.dataTotalDownBytes.load());
  transferTotals_.dataUp = static_cast<int64_t>(stat.dataTotalUpBytes.load());
  transferTotals_.bytesDown = static_cast<int64_t>(stat.netTotalDownBytes.load());
  transferTotals_.bytesUp = static_cast<int64_t>(stat.netTotalUpBytes.load());
}

void SyncManager::ResetTransferTotals() {
  transferTotals_.Reset();
  Stat::Instance().Reset();
}
