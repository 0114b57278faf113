/*
 * Holds every transfer in one list and repeats sync folders and jobs in two further lists, each
 * sorted again when something joins it. Adding lists a transfer first and then either announces it
 * directly or hands it to the batch, while one is still held. Finders walk the sorted lists and
 * return the first match. Removal asks the transfer, takes it out of the lists and deletes it, so
 * pointers from the finders are good only until then.
 */
#include "core/TransferRegistry.h"

#include <algorithm>
#include <utility>

#include "core/CoreLock.h"
#include "core/PendingTransferEvents.h"
#include "logging/Log.h"
#include "transfer/BaseTransfer.h"

namespace {

// A stable sort keeps equal priorities in the order they were appended. Priorities are read only
// here, so a later change shows in a list at its next sort.
void SortByPriority(std::vector<BaseTransfer*>& transfers) {
  std::stable_sort(transfers.begin(), transfers.end(), [](BaseTransfer* a, BaseTransfer* b) {
    return a->GetPriority() > b->GetPriority();
  });
}

bool Contains(const std::vector<BaseTransfer*>& transfers, const BaseTransfer* transfer) {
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
  // The predicate refers to shareId, so it must not outlive the caller's argument.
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
  // The character after folder must be a slash: "/data/a/b" lies inside "/data/a", "/data/ab" does
  // not. A folder ending in a slash, such as "/", has the separator already.
  return folder.back() == '/' || path[folder.size()] == '/';
}

}  // namespace

TransferRegistry::TransferRegistry(TransferAction announce, TransferAction attach)
    : announce_(std::move(announce)), attach_(std::move(attach)) {}

bool TransferRegistry::Add(BaseTransfer* transfer) {
  AssertCoreLockHeld();
  if (transfer == nullptr || Contains(all_, transfer)) return false;
  all_.push_back(transfer);
  SortByPriority(all_);
  // Told after it is listed, so that whoever hears of it can already find it.
  Announce(transfer);
  return true;
}

void TransferRegistry::AddSyncFolder(BaseTransfer* transfer) {
  if (!Add(transfer)) return;
  // A transfer announced directly is not in this view during its announcement; attach_ runs once
  // it is.
  syncFolders_.push_back(transfer);
  SortByPriority(syncFolders_);
  attach_(transfer);
}

bool TransferRegistry::AddTransferJob(BaseTransfer* transfer) {
  if (!Add(transfer)) return false;
  transferJobs_.push_back(transfer);
  SortByPriority(transferJobs_);
  return true;
}

BaseTransfer* TransferRegistry::GetById(uint64_t transferId) const {
  AssertCoreLockHeld();
  return FindFirst(
      all_, [transferId](BaseTransfer* transfer) { return transfer->transferId == transferId; });
}

BaseTransfer* TransferRegistry::GetByJobId(uint64_t jobId) const {
  AssertCoreLockHeld();
  return FindFirst(all_, [jobId](BaseTransfer* transfer) {
    return transfer->mcInfo.jobId == static_cast<int64_t>(jobId);
  });
}

BaseTransfer* TransferRegistry::GetByJobRunId(uint64_t jobRunId) const {
  AssertCoreLockHeld();
  return FindFirst(all_, [jobRunId](BaseTransfer* transfer) {
    return transfer->mcInfo.jobRunId == static_cast<int64_t>(jobRunId);
  });
}

BaseTransfer* TransferRegistry::GetByShareId(const ByteVector& shareId) const {
  AssertCoreLockHeld();
  return FindFirst(all_, SharePredicate(shareId));
}

BaseTransfer* TransferRegistry::FindSyncFolderByShareId(const ByteVector& shareId) const {
  AssertCoreLockHeld();
  return FindFirst(syncFolders_, SharePredicate(shareId));
}

BaseTransfer* TransferRegistry::FindSyncFolderByPath(const std::string& path) const {
  AssertCoreLockHeld();
  return FindFirst(syncFolders_,
                   [&path](BaseTransfer* transfer) { return transfer->folderPath == path; });
}

BaseTransfer* TransferRegistry::FindSyncFolderContaining(const std::string& path) const {
  AssertCoreLockHeld();
  // A folder's own real path does not match here; FindSyncFolderByPath finds that.
  return FindFirst(syncFolders_, [&path](BaseTransfer* folder) {
    if (!folder->filesController) return false;
    if (LiesInside(path, folder->folderPath)) return true;
    if (!folder->IsFuseInUse()) return false;
    const std::string virtualFolder = folder->GetVirtualFolder();
    return virtualFolder == path || LiesInside(path, virtualFolder);
  });
}

bool TransferRegistry::HasSyncFolderInside(const std::string& path,
                                           const BaseTransfer* except) const {
  AssertCoreLockHeld();
  return FindFirst(syncFolders_, [&](BaseTransfer* folder) {
    // The arguments are turned round against FindSyncFolderContaining: the registered folder must
    // be below path, and one exactly at path does not count.
    return folder != except && LiesInside(folder->folderPath, path);
  }) != nullptr;
}

BaseTransfer* TransferRegistry::FindSyncFolderPosition(uint64_t transferId, size_t* index) const {
  AssertCoreLockHeld();
  for (size_t i = 0; i < syncFolders_.size(); ++i) {
    if (syncFolders_[i]->transferId != transferId) continue;
    // index is written only on a match, and the rank holds only until the list next changes.
    if (index != nullptr) *index = i;
    return syncFolders_[i];
  }
  return nullptr;
}

bool TransferRegistry::IsSyncFolder(const BaseTransfer* transfer) const {
  return Contains(syncFolders_, transfer);
}

bool TransferRegistry::Remove(BaseTransfer* transfer, bool deleteFiles) {
  // First, so that the batch under way never announces a deleted transfer. The transfer stays out
  // of it even when it refuses to go.
  ForgetPending(transfer);
  if (!Contains(all_, transfer)) ASSERT_FATAL();
  const auto folder = std::find(syncFolders_.begin(), syncFolders_.end(), transfer);
  if (folder != syncFolders_.end()) {
    // Erased before the call, because the iterator would be invalid if transfer->Remove led to a
    // change of the list.
    syncFolders_.erase(folder);
    if (!transfer->Remove(deleteFiles)) {
      // It must delete its files first, and stays registered meanwhile.
      syncFolders_.push_back(transfer);
      SortByPriority(syncFolders_);
      return false;
    }
  } else if (!transfer->Remove(deleteFiles)) {
    return false;
  }
  // Out of the lists before the delete, so nothing run by the destructor finds it here.
  std::erase(all_, transfer);
  std::erase(transferJobs_, transfer);
  delete transfer;
  return true;
}

// The caller now owns the transfers. A batch under way is not touched: DropPendingAnnouncements
// sees to that.
std::vector<BaseTransfer*> TransferRegistry::TakeAll() {
  std::vector<BaseTransfer*> transfers;
  transfers.swap(all_);
  syncFolders_.clear();
  transferJobs_.clear();
  return transfers;
}

std::shared_ptr<PendingTransferEvents> TransferRegistry::JoinNewBatch() {
  auto collector = std::make_shared<PendingTransferEvents>(announce_);
  // Once the last holder lets go, pending_ locks to null and Announce calls announce_ directly
  // again.
  pending_ = collector;
  return collector;
}

void TransferRegistry::ForgetPending(BaseTransfer* transfer) {
  if (const std::shared_ptr<PendingTransferEvents> collector = pending_.lock()) {
    collector->Remove(transfer);
  }
}

void TransferRegistry::DropPendingAnnouncements() {
  if (const std::shared_ptr<PendingTransferEvents> collector = pending_.lock()) {
    collector->ClearAnnounce();
  }
}

void TransferRegistry::Announce(BaseTransfer* transfer) {
  if (const std::shared_ptr<PendingTransferEvents> collector = pending_.lock()) {
    collector->Add(transfer);
    return;
  }
  announce_(transfer);
}
