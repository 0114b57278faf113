#pragma once

#include "fs/jobs/BaseEntryJob.h"

// Cancels the download of an entry.
class CancelDownloadingEntryMessage : public BaseEntryJob {
 public:
  CancelDownloadingEntryMessage(SyncFilesController& controller, SyncFileEntry* entry)
      : BaseEntryJob(controller, entry) {}
};
