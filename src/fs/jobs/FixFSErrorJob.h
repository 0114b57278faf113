#pragma once

#include <cstdint>

#include "fs/SyncFilesController.h"
#include "fs/jobs/FileEntryJob.h"
#include "fs/jobs/ScheduledTreeScanJob.h"

// The retry of an entry whose disk work failed: a FileEntryJob without a
// peer for an entry still marked for a disk operation, made only by the
// "FixFSErrorsScanTask" walk, which keeps at most ten per disk thread
// (disk_worker_pool_size) alive and wakes as they end.
//
// Threads: as every entry job.
class FixFSErrorJob : public FileEntryJob, public ScheduledTreeScanJobRefCnt {
 public:
  static constexpr bool kBatched = false;

  FixFSErrorJob(SyncFilesController& controller, SyncFileEntry* entry)
      : FileEntryJob(controller, entry) {}

  static bool ShouldScanEntry(const SyncFileEntry& entry) { return entry.IsPendingDiskOperation(); }
  static bool CanQueueMore(uint64_t outstanding, const SyncFilesController& controller);
  static QueueJobParams GetQueueJobParams(const SyncFilesController& /*controller*/) { return {}; }

  const char* GetName() const override { return "FixFSErrorJob"; }
};
