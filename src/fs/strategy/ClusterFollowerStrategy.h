#pragma once

#include <memory>

#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/strategy/ClusterStrategy.h"

// The read-only kind that judges a follower's local changes: a complete
// strategy of its own (an atomic one has its own tree), owned by its
// follower and called by it alone.
template <typename C>
class ClusterFollowerComplementStrategy : public C {
 public:
  explicit ClusterFollowerComplementStrategy(SyncFilesController& controller) : C(controller) {}
};

// The read-only kind that stands in for T in a follower.
template <typename T>
struct ClusterComplementOf {
  using type = ReadOnlyStrategy;
};
template <>
struct ClusterComplementOf<AtomicStorageStrategy> {
  using type = AtomicStorageStrategy;
};
template <>
struct ClusterComplementOf<WebSelectiveROStrategy> {
  using type = WebSelectiveROStrategy;
};
template <>
struct ClusterComplementOf<WebSelectiveRWStrategy> {
  using type = WebSelectiveROStrategy;
};

// A cluster follower over T: remote entries count as already on the
// folder's storage while it may write and transfers are not continuous; it
// makes no folders, symlinks, empty files or streams (selective kinds: no
// selected ones); it always takes file data from the network; and every
// local change goes to the read-only complement. The complement is made
// last, so the controller's access mode ends read-only whatever T set.
template <typename T>
class ClusterFollowerStrategy : public ClusterStrategy<T> {
 public:
  using Base = ClusterStrategy<T>;
  using Complement = ClusterFollowerComplementStrategy<typename ClusterComplementOf<T>::type>;

  explicit ClusterFollowerStrategy(SyncFilesController& controller)
      : Base(controller), complement_(std::make_shared<Complement>(controller)) {}

  bool AllowsLocalChange(const SyncFileInfo& info, SyncFileEntry* entry) override {
    return complement_->AllowsLocalChange(info, entry);
  }
  SyncFileEntry* OnLocalEntryFound(NewEntryRecord& record) override {
    return complement_->OnLocalEntryFound(record);
  }
  void RemoveEntry(SyncFileEntry* entry, bool subtree) override {
    complement_->ReadOnlyStrategy::RemoveEntry(entry, subtree, false);
  }
  bool CanHandleRename(const SyncFileInfo& /*from*/, const SyncFileInfo& /*to*/,
                       SyncFileEntry* /*entry*/) override {
    return false;
  }
  bool IsReadOnly() const override { return complement_->IsReadOnly(); }
  bool PrepareEntryJob(SyncFileEntry* entry, const PVInfo* remote) override {
    const SyncFilesController& controller = this->GetController();
    if (controller.continuousFileTransfer || !this->HasWriteAccess()) {
      return T::PrepareEntryJob(entry, remote);
    }
    // The leader wrote the file to the shared storage already.
    const ShareContext& share = controller.GetShare();
    entry->SetExistsOnDisk(true, entry->HasFlag(3, SyncFileEntry::kFolderExists) ? 1 : 2, share);
    entry->ClearPVInfo(share);
    return false;
  }
  int ChooseDataSource(SyncFileEntry* /*entry*/, int /*kind*/) override { return 2; }
  FileEntryFSError WriteAttributes(SyncFileEntry* entry, const SyncFileInfo& info,
                                   const std::string& targetPath, ByteVector& fileId) override {
    if (entry->GetType() == SyncFileEntry::kTypeFile ||
        (Base::kSelectiveKind && !entry->IsSelectedForDownload())) {
      return T::WriteAttributes(entry, info, targetPath, fileId);
    }
    entry->SetPendingDiskOperation(true);
    return FileEntryFSError{0, -1};
  }
  bool PreferRemoteVersion(const PVInfo& /*local*/, const PVInfo& /*remote*/) override {
    return false;
  }
  bool IsSecretWritable() const override { return false; }
  bool OnEntryUpdated(SyncFileEntry* entry, const SyncFileInfo& info) override {
    if (entry->IsInvalidated()) return complement_->OnEntryUpdated(entry, info);
    PVInfo onDisk;
    PVInfo wanted;
    if (this->GetController().HasMinimalStateOnDisk(entry, info, onDisk, wanted)) {
      return !entry->ExistsOnDisk(false);
    }
    return true;
  }
  bool AcceptsEntryJob(SyncFileEntry* /*entry*/, bool /*forced*/) override { return false; }

  const std::shared_ptr<Complement>& GetComplement() const { return complement_; }

 protected:
  bool IsClusterFollower() const override { return true; }

 private:
  std::shared_ptr<Complement> complement_;
};
