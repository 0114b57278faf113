#pragma once

#include <string>
#include <unordered_set>

#include "fs/InvalidatedKind.h"
#include "fs/strategy/FilesControllerStrategy.h"

class SyncFileEntryTree;

// The strategy of a folder this agent may not change: nothing on its disk
// enters the tree as a new version. A local change is undone (the entry is
// re-created from its known state), or kept and the entry invalidated and
// counted; a file the tree does not know is kept aside in the local files
// tree (event id all ones), or removed with sync_ro_delete_unknown_files.
// The overwrite mode (overwrite_changes) chooses: 0 keep and invalidate, 1
// always re-create, 2 re-create when the known version is at least as new,
// once the initial scan ran. Every change of an entry is saved at once, so a
// restart sees the invalidated flags and the local files tree as they were.
class ReadOnlyStrategy : public FilesControllerStrategy {
 public:
  // Sets the controller's access mode: 1, or 3 for a virtual controller.
  explicit ReadOnlyStrategy(SyncFilesController& controller);

  void OnActivated(const Ptr& previous, bool& keep) override;
  // The strategy as a read-only one (fatal for an empty pointer or another
  // class).
  static ReadOnlyStrategy* CastPrevious(const Ptr& strategy);
  bool SelectForDownload(SyncFileEntry* entry, bool select) override;
  bool AllowsLocalChange(const SyncFileInfo& info, SyncFileEntry* entry) override;
  // Only an entry with an event id (one the folder's peers know) waits for
  // the drive check before its removal.
  bool ConfirmRemovalsWithMountCheck(const SyncFileEntry* entry) const override;
  void SetOverwriteMode(int32_t mode) override;
  SyncFileEntry* OnLocalEntryFound(NewEntryRecord& record) override;
  // A kept change is looked at again only when the disk may no longer hold
  // what was told of it: a file told changed that is gone, one told deleted
  // that stands there again, or one with its known version's size and time
  // once more. Another edit of a changed file is the same kept change, and
  // is not hashed again.
  bool OnEntryUpdated(SyncFileEntry* entry, const SyncFileInfo& info) override;
  void OnLocalEntryRemoved(const SyncFileInfo& info, SyncFileEntry* entry) override;
  // A read-only folder never hands a rename over (fatal).
  SyncFileEntry* HandleRename(const SyncFileInfo& from, const SyncFileInfo& to,
                              SyncFileEntry* entry, int64_t value1, int64_t value2,
                              const RenameCallback& callback) override;
  void OnStreamMissing(SyncFileEntry* stream) override;
  void RemoveEntry(SyncFileEntry* entry, bool subtree) override;
  EntryList& FilterRemoteEntries(EntryList& list, size_t limit) override;
  uint32_t RecreateInvalidatedEntries(SyncFileEntry* entry) override;
  void SetInvalidated(SyncFileEntry* entry, bool invalidate, bool notify) override;
  void QueueRemovePath(SyncFileEntry* entry, bool fromAll) override;
  void StopDownloading(SyncFileEntry* /*entry*/) override {}
  void OnRemoteEntryAdded(SyncFileEntry* /*existing*/, SyncFileEntry* /*added*/) override {}
  bool CanHandleRename(const SyncFileInfo& /*from*/, const SyncFileInfo& /*to*/,
                       SyncFileEntry* /*entry*/) override {
    return false;
  }
  bool IsSelective() const override { return false; }
  bool IsReadOnly() const override { return true; }
  bool NeedsAlignedBuffers() const override { return false; }
  void OnSecretChanged() override;
  bool IsParentKnown(const FSEvent& event) override;
  SyncFileEntry* GetParentEntry(const FSEvent& event) override;
  bool ShouldPerformJob(SyncFileEntry* entry, const PVInfo& known, const PVInfo& current,
                        bool forced) override;
  bool NeedsHashBeforeApply(SyncFileEntry* /*entry*/, uint32_t /*jobCount*/) override {
    return false;
  }
  int ChooseDataSource(SyncFileEntry* entry, int kind) override;
  // A local-only entry is checked at once: there is no remote version to
  // protect from an unmounted drive.
  bool VerifyBeforeRemoval(SyncFileEntry* entry) override;
  SyncFileEntry* FindLocalOnlyEntry(const PathVector& relative) override;
  InvalidatedKind GetKeptKind(const SyncFileEntry& entry) const override;
  CoTask::BaseTask<std::suspend_never> CheckLocalOnlyChildren(
      SyncFileEntry* folder, const std::set<std::string>& names) override;
  bool PreferRemoteVersion(const PVInfo& local, const PVInfo& remote) override;

  // The tree of local entries the folder's tree does not know.
  virtual SyncFileEntryTree* GetLocalFilesTree();
  // Whether a local change of entry (local: the entry found on disk, or null
  // when it is gone) is undone rather than invalidated.
  virtual bool ShouldRecreateFromRemote(SyncFileEntry* entry, const SyncFileEntry* local);
  // Puts entry back to its known state and queues the job that rewrites its
  // file; info: the file as it is now (may have no path).
  virtual void RecreateEntry(const SyncFileInfo& info, SyncFileEntry* entry,
                             const ByteVector& hash);

  // The event id of entries known only locally.
  static constexpr uint64_t kLocalOnlyEventId = UINT64_MAX;

  // The subtree removal with or without listener notices.
  void RemoveEntry(SyncFileEntry* entry, bool subtree, bool notify);

 private:
  // kind: what was done here to a file the flag is set for.
  void SetInvalidated(SyncFileEntry* entry, bool invalidate, bool notify, InvalidatedKind kind);
  int32_t OverwriteMode() const;
  void OnUnknownLocalEntry(NewEntryRecord& record);
  void RecreateSubtree(SyncFileEntry* entry);
  // Re-creates an invalidated entry; false when it was not invalidated.
  bool RecreateInvalidated(SyncFileEntry* entry);
  void LowerInvalidatedCount(uint32_t by);

  // The invalidated files last told deleted, by path (the others were told
  // changed); in memory, as a kept change's kind is told again only when it
  // differs.
  std::unordered_set<std::string> keptDeleted_;
};
