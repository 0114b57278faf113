#pragma once

#include <cstdint>

#include "fs/SyncFilesController.h"
#include "fs/jobs/BaseEntryMessage.h"
#include "fs/jobs/ScheduledTreeScanJob.h"

class SyncFileEntry;

// Re-issues the file-system event of an entry whose event the controller
// dropped (marked forceIndex): when the controller takes the message off its
// queue, the mark is cleared and the entry's path checked again. Made only by
// the "ManualFSEventsScanTask" walk. The entry is held by reference; one gone
// meanwhile is dropped unread.
class ScanTreeForFSEventsJob : public BaseEntryMessage, public ScheduledTreeScanJobRefCnt {
 public:
  static constexpr bool kBatched = false;

  ScanTreeForFSEventsJob(SyncFilesController& controller, SyncFileEntry* entry)
      : BaseEntryMessage(controller, entry) {}

  static bool ShouldScanEntry(const SyncFileEntry& entry);
  static bool CanQueueMore(uint64_t outstanding, const SyncFilesController& controller);
  static QueueJobParams GetQueueJobParams(const SyncFilesController& /*controller*/) { return {}; }

  const char* GetName() const override { return "ScanTreeForFSEventsJob"; }
  FCPriority GetPriority() const override { return 2; }
  void Process(SyncFilesController& controller) override;
};
