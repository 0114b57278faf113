#pragma once

#include "fs/jobs/BaseEntryJob.h"

// Removes an entry's path from disk (also the local API's remove); fromAll
// asks for the removal everywhere, which read-only folders never do.
class RemovePathJob : public BaseEntryJob {
 public:
  int32_t GetNextStep(SyncFilesController& /*controller*/) override { return SkipAsNotBuilt(); }
  RemovePathJob(SyncFilesController& controller, SyncFileEntry* entry, bool fromAll)
      : BaseEntryJob(controller, entry), fromAll_(fromAll) {}
  bool IsFromAll() const { return fromAll_; }

 private:
  bool fromAll_;
};
