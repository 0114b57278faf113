#pragma once

#include "fs/strategy/FilesControllerStrategy.h"

// The strategy of a folder this agent may write, not selective, with
// sync_deletions on: local changes enter the tree as this agent's versions,
// a deletion on disk becomes a deleted entry, a rename is processed as one.
class ReadWriteStrategy : public FilesControllerStrategy {
 public:
  // Sets the controller's storage-mode byte: 2 for a virtual controller, 4
  // for a mobile-backup one, else 0.
  explicit ReadWriteStrategy(SyncFilesController& controller);

  void OnActivated(const Ptr& previous, bool& keep) override;
  // The strategy as a read-write one (fatal for an empty pointer or another
  // class).
  static ReadWriteStrategy* CastPrevious(const Ptr& strategy);
  bool AllowsLocalChange(const SyncFileInfo& /*info*/, SyncFileEntry* /*entry*/) override {
    return true;
  }
  void SetOverwriteMode(int32_t /*mode*/) override {}
  SyncFileEntry* OnLocalEntryFound(NewEntryRecord& record) override;
  void OnLocalEntryRemoved(const SyncFileInfo& info, SyncFileEntry* entry) override;
  SyncFileEntry* HandleRename(const SyncFileInfo& from, const SyncFileInfo& to,
                              SyncFileEntry* entry, int64_t value1, int64_t value2,
                              const RenameCallback& callback) override;
  void OnStreamMissing(SyncFileEntry* stream) override;
  // removedLocally publishes the deletion of the subtree; without it the
  // files are kept (the shared removal).
  void RemoveEntry(SyncFileEntry* entry, bool removedLocally) override;
  EntryList& FilterRemoteEntries(EntryList& list, size_t /*limit*/) override { return list; }
  uint32_t RecreateInvalidatedEntries(SyncFileEntry* /*entry*/) override { return 0; }
  void SetInvalidated(SyncFileEntry* /*entry*/, bool /*invalidate*/, bool /*notify*/) override {}
  void QueueRemovePath(SyncFileEntry* entry, bool fromAll) override;
  void StopDownloading(SyncFileEntry* /*entry*/) override {}
  void OnRemoteEntryAdded(SyncFileEntry* /*existing*/, SyncFileEntry* /*added*/) override {}
  // In a continuous folder, a file of its own whose hash is unknown or
  // whose disk state is known.
  bool ShouldForceUpdateOwnEntry(const SyncFileEntry& entry, const PVInfo& disk) override;
  bool IsSelective() const override { return false; }
  bool IsReadOnly() const override { return false; }
  bool NeedsAlignedBuffers() const override { return false; }

 protected:
  // The post-order walk of a local deletion.
  void PublishRemoval(SyncFileEntry* entry);
};
