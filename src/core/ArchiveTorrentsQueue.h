#pragma once

#include <coroutine>
#include <cstddef>
#include <memory>
#include <unordered_map>

#include "core/ScheduledBaseCoTask.h"
#include "fs/FileEntryWeakPtr.h"
#include "util/CoTask.h"
#include "util/CoUtil.h"

class BaseTransfer;
class ScheduledTask;
class SyncFileEntry;

// Restores files of a folder from its archive instead of downloading them,
// when the archive still holds their content (the same hash, or for a file
// without hash the same rename of this agent): a missing file whose old
// version a deletion or a rename just archived comes back by a move on this
// disk, not over the network. A scan of the tree offers every missing file;
// the transfer and its peers offer single files before they ask peers for
// them. Entries the archive turns out not to hold go back to the peers.
//
// Owned by its transfer, which outlives it. Core thread only.
class ArchiveTorrentsQueue {
 public:
  explicit ArchiveTorrentsQueue(BaseTransfer* transfer);
  ~ArchiveTorrentsQueue();
  ArchiveTorrentsQueue(const ArchiveTorrentsQueue&) = delete;
  ArchiveTorrentsQueue& operator=(const ArchiveTorrentsQueue&) = delete;

  // A fresh scan task, not armed; a running scan ends with the old one.
  void FindFilesToRestore();
  // Every load of the files controller scans its tree once.
  void OnFilesControllerLoaded();
  void ForceTreeScan();
  // The files controller unloads: nothing queued may outlive its tree.
  void Clear();
  // Whether the archive takes care of the entry (queued now or before, or
  // held by the archive while the queue is full): the caller then asks no
  // peer for it.
  bool TryRestore(SyncFileEntry* entry);
  // Starts archive torrents for the queued entries; false when the transfer
  // cannot start downloads now (the process task then runs again later).
  bool ProcessQueue();
  void OnDownloadFinished(SyncFileEntry* entry);

  size_t GetQueuedCount() const { return queue_.size(); }
  bool IsQueued(SyncFileEntry* entry) const { return queue_.count(entry) != 0; }
  bool IsScanSleeping() const { return scanTask_ != nullptr && scanTask_->IsSleeping(); }
  const std::string& GetScanReason() const;
  bool IsProcessArmed() const;
  const std::string& GetProcessReason() const;

 private:
  using ScanCoroutine = CoTask::BaseTask<std::suspend_always>;
  using ScanTask = ScheduledBaseCoTask<ScanCoroutine>;

  ScanCoroutine CoFindFilesToRestore(CoUtil::Scheduler& scheduler);
  // A file of the tree the archive could serve: a hash, or a rename of
  // this agent.
  bool IsRestorable(const SyncFileEntry* entry) const;
  bool ArchiveHolds(const SyncFileEntry* entry) const;
  size_t LowWaterMark() const;
  void ScheduleScan(const char* reason);

  std::unique_ptr<ScanTask> scanTask_;
  std::shared_ptr<ScheduledTask> processTask_;
  // Keyed by address for constant-time membership; the weak reference tells
  // whether the entry is still the one queued (it may leave the tree while
  // it waits).
  std::unordered_map<SyncFileEntry*, FileEntryWeakPtr> queue_;
  BaseTransfer* transfer_;
};
