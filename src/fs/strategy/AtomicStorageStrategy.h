#pragma once

#include <memory>

#include "fs/strategy/ReadOnlyStrategy.h"

class SyncFileEntryTree;

// The read-only strategy of a folder whose files something else places
// under the controller's job path: a remote entry whose version already
// stands there is pointed at that file without a download; one whose size
// and times match but whose hash the folder lacks waits for the owner's full
// hash. Local files the folder does not know are cached in a tree of its
// own, in a pool of its own (destroying it must not touch the folder tree's
// pool).
class AtomicStorageStrategy : public ReadOnlyStrategy {
 public:
  explicit AtomicStorageStrategy(SyncFilesController& controller);
  ~AtomicStorageStrategy() override;

  bool NeedsEntryJob(SyncFileEntry* entry, const PVInfo* remote) override;
  // NeedsEntryJob alone: a settled entry keeps its pendingDiskOperation.
  bool PrepareEntryJob(SyncFileEntry* entry, const PVInfo* remote) override {
    return NeedsEntryJob(entry, remote);
  }
  std::string GetFolderPath() const override;
  std::string GetScanPath() const override;
  bool CheckFSDuplicates(const SyncFileEntry* entry, const std::string& path,
                         const std::string& name, bool flag, bool& infoFailed) override;
  SyncFileEntryTree* GetLocalFilesTree() override;

 private:
  // The version the entry asks for.
  PVInfo WantedVersion(const SyncFileEntry& entry) const;
  // Whether to wait for the owner's hash, and whether the versions match.
  bool VersionsMatch(const PVInfo& wanted, const PVInfo& onDisk) const;

  std::unique_ptr<SyncFileEntryTree> ownTree_;
};
