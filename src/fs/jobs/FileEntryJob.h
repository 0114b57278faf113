#pragma once

#include "fs/jobs/BaseEntryJob.h"

// Applies an entry's known (remote) state to disk; forced makes it run even
// when the entry looks settled.
class FileEntryJob : public BaseEntryJob {
 public:
  int32_t GetNextStep(SyncFilesController& /*controller*/) override { return SkipAsNotBuilt(); }
  FileEntryJob(SyncFilesController& controller, SyncFileEntry* entry, bool forced = false)
      : BaseEntryJob(controller, entry), forced_(forced) {}
  bool IsForced() const { return forced_; }

 private:
  bool forced_;
};
