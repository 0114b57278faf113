#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "fs/FileEntryFSError.h"
#include "fs/FileEntryWeakPtr.h"
#include "fs/SyncFileEntry.h"
#include "fs/jobs/BaseEntryCoJob.h"

class SyncPeer;

// The base of the co-jobs that apply an entry to the folder: an entry of the
// tree, or a detached copy of a peer's entry, for which the job finds the
// local entry at the same path. While the job lives the controller counts it
// among its live file-entry jobs, and its end tells the controller, which
// then restores parked entries and goes on with the remote batches.
//
// Threads: as every entry job; the local entry is held by weak reference
// and read on the core thread only.
class BaseFileEntryJob : public BaseEntryCoJob {
 public:
  // entry: a tree entry (it is the local entry) or a detached copy (copied;
  // the local entry is looked up by name along its path). context: the peer
  // the entry came from, or none.
  BaseFileEntryJob(SyncFilesController& controller, SyncFileEntry* entry,
                   std::shared_ptr<SyncPeer> context);
  ~BaseFileEntryJob() override;

  // Whether the remote copy may go into the tree now. Refused when the local
  // entry has the same metadata or became newer; refused and parked in the
  // controller's merge tree when a parent folder is missing. Core thread.
  bool CanInsertRemoteEntry(SyncFilesController& controller);

  // The full path of the local entry; empty without one.
  std::string GetDescription() const override;
  // The override when set, else 3.
  FCPriority GetPriority() const override { return priority_.value_or(3); }
  void SetPriorityOverride(FCPriority priority) { priority_ = priority; }

  // The local entry while it is still the one found; null otherwise.
  SyncFileEntry* GetLocalEntry() const { return localEntry_.Get(); }
  bool HasRemoteEntry() const { return hasRemoteEntry_; }
  const SyncFileEntry& GetRemoteEntry() const { return remoteEntry_; }
  const std::shared_ptr<SyncPeer>& GetContext() const { return context_; }
  // The sending peer's last two id bytes, big-endian, as peers are named in
  // the log; 0 without a peer.
  uint32_t GetContextShortId() const;

 protected:
  // The remote copy a derived job works on; in local mode it copies the local
  // entry into it.
  SyncFileEntry& MutableRemoteEntry() { return remoteEntry_; }
  // Makes entry (a tree entry) the job's local entry and its target.
  void SetLocalEntry(SyncFileEntry* entry);

  // The first two bytes belong to the derived job.
  uint32_t resultFlags_ = 0;
  FileEntryFSError fsError_{};

  // The entry at path, by exact child names from the tree root; the root for
  // an empty path.
  static SyncFileEntry* FindByNames(SyncFilesController& controller, const PathVector& path);

 private:
  FileEntryWeakPtr localEntry_;
  SyncFileEntry remoteEntry_;
  bool hasRemoteEntry_ = false;
  std::shared_ptr<SyncPeer> context_;
  std::optional<FCPriority> priority_;
};
