#pragma once

#include "fs/FileEntryExtra.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/strategy/ClusterStrategy.h"

// The cluster leader over T: T's behaviour, but an entry already on the
// folder's storage with no recorded disk version counts as unchanged while
// the leader may write and transfers are not continuous, and a leader of a
// write kind drops the local files tree when it becomes active.
template <typename T>
class ClusterLeaderStrategy : public ClusterStrategy<T> {
 public:
  using Base = ClusterStrategy<T>;
  explicit ClusterLeaderStrategy(SyncFilesController& controller) : Base(controller) {}

  void OnActivated(const FilesControllerStrategy::Ptr& previous, bool& keep) override {
    T::OnActivated(previous, keep);
    if (Base::kWriteKind) this->GetController().ClearLocalFilesTree();
    keep = true;
  }

  bool OnEntryUpdated(SyncFileEntry* entry, const SyncFileInfo& info) override {
    if (entry->IsInvalidated()) {
      if (Base::kWriteKind) return true;
      return T::OnEntryUpdated(entry, info);
    }
    const SyncFilesController& controller = this->GetController();
    if (!entry->HasExtraPart19() && entry->ExistsOnDisk(false) &&
        !controller.continuousFileTransfer && this->HasWriteAccess()) {
      return false;
    }
    return T::OnEntryUpdated(entry, info);
  }
};
