#pragma once

#include "fs/jobs/BaseEntryJob.h"

// Cancels the download of an entry.
class CancelDownloadingEntryMessage : public BaseEntryJob {
 public:
  int32_t GetNextStep(SyncFilesController& /*controller*/) override { return SkipAsNotBuilt(); }
  CancelDownloadingEntryMessage(SyncFilesController& controller, SyncFileEntry* entry)
      : BaseEntryJob(controller, entry) {}
};
