// The core manager's admission of folders and transfer jobs around
// FolderAdmission: the path policy, the pruning of expired jobs, the removal
// of a folder with its local copies and the core listeners a new folder gets.

#include <algorithm>
#include <utility>

#include "core/PathAccess.h"
#include "core/RunContext.h"
#include "core/SyncManager.h"
#include "logging/Log.h"
#include "transfer/TransferJob.h"

bool SyncManager::CheckPathAccess(const std::string& path, int32_t mode,
                                  std::string* canonical) const {
  return ::CheckPathAccess(directoryRoot_, directoryRootPolicy_, directoryRootAllowed_, path, mode,
                           canonical);
}

std::unique_ptr<BaseTransfer> SyncManager::CreateFolderObject(uint32_t kind, ErrorInfo& error) {
  return admission_.CreateFolderObject(kind, error);
}

void SyncManager::PruneExpiredTransferJobs() {
  std::vector<TransferJob*> expired;
  for (BaseTransfer* transfer : transfers_.GetTransferJobs()) {
    auto* job = dynamic_cast<TransferJob*>(transfer);
    if (job != nullptr && job->jobState == BaseTransfer::kJobStateExpired) expired.push_back(job);
  }
  const int32_t keep = runContext_->settings->GetInt(TransferSettings::kKeepExpiredTransferNum);
  if (keep <= 0 || expired.size() <= static_cast<size_t>(keep)) return;
  std::sort(expired.begin(), expired.end(), [](const TransferJob* a, const TransferJob* b) {
    return a->GetExpiration() < b->GetExpiration();
  });
  expired.resize(expired.size() - static_cast<size_t>(keep));
  for (TransferJob* job : expired) RemoveTransfer(job, false);
}

std::vector<std::string> SyncManager::RemoveFolderWithLocalCopies(BaseTransfer* folder,
                                                                  bool deleteFiles) {
  ScopedCoreLock lock;
  std::vector<std::string> removed;
  if (folder == nullptr) {
    ASSERT_FAILED();
    return removed;
  }
  std::vector<BaseTransfer*> candidates = {folder};
  if (!folder->localSync && !folder->shareId.empty()) {
    for (BaseTransfer* copy : transfers_.GetSyncFolders()) {
      if (copy != folder && copy->localSync && copy->shareId == folder->shareId) {
        candidates.push_back(copy);
      }
    }
  }
  for (BaseTransfer* candidate : candidates) {
    std::string path = candidate->folderPath;
    if (RemoveSyncFolder(candidate, deleteFiles)) removed.push_back(std::move(path));
  }
  return removed;
}

void SyncManager::AttachCoreListeners(BaseTransfer* folder) {
  ListenerList<SyncCoreListener*>& core = ListenerList<SyncCoreListener*>::Core();
  core.Notify([&core, folder](SyncCoreListener* listener) {
    for (const ListenerList<SyncCoreListener*>::Entry& entry : core.GetEntries()) {
      if (entry.Get() == listener) folder->AddListener(entry);
    }
    if (!IsDefaultOperation(listener, &SyncCoreListener::OnTransferJobRegistered)) {
      listener->OnTransferJobRegistered(folder);
    }
  });
}
