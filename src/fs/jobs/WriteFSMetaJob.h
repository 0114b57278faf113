#pragma once

#include "fs/jobs/BaseEntryJob.h"

// Writes a hashed file's metadata record to its storage object. The write
// itself comes with the apply jobs: until then the job says so and ends.
class WriteFSMetaJob : public BaseEntryJob {
 public:
  WriteFSMetaJob(SyncFilesController& controller, SyncFileEntry* entry)
      : BaseEntryJob(controller, entry) {}
  int32_t GetNextStep(SyncFilesController& /*controller*/) override { return SkipAsNotBuilt(); }
  const char* GetName() const override { return "WriteFSMetaJob"; }
};
