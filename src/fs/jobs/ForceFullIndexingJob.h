#pragma once

#include <cstdint>

#include "fs/SyncFilesController.h"
#include "fs/jobs/BaseEntryJob.h"
#include "fs/jobs/ScheduledTreeScanJob.h"

class SyncFileEntry;

// Hands an entry marked forceUpdate to the controller's full-indexing check
// when the controller takes it off its idle queue, and ends at once: its walk
// is held back by the length of that queue instead. Made only by the
// "ForceFullIndexingTask" walk. The entry is held by reference; one gone
// meanwhile is dropped unread.
class ForceFullIndexingJob : public BaseEntryJob, public ScheduledTreeScanJobRefCnt {
 public:
  static constexpr bool kBatched = false;

  ForceFullIndexingJob(SyncFilesController& controller, SyncFileEntry* entry)
      : BaseEntryJob(controller, entry) {}

  static bool ShouldScanEntry(const SyncFileEntry& entry);
  // The idle queue holds fewer jobs than the running-jobs limit.
  static bool CanQueueMore(uint64_t outstanding, const SyncFilesController& controller);
  static QueueJobParams GetQueueJobParams(const SyncFilesController& /*controller*/) { return {}; }

  const char* GetName() const override { return "ForceFullIndexingJob"; }
  FCPriority GetPriority() const override { return 0; }
  int32_t GetNextStep(SyncFilesController& controller) override;
};
