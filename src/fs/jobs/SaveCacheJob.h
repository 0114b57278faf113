#pragma once

#include "fs/jobs/BaseEntryJob.h"
#include "fs/jobs/ScheduledJob.h"

// Writes the folder database's queued key/value changes (the files
// metadata) in one transaction on the database's disk thread. A job dropped
// before it ran leaves the queue as it was, for the next save.
class SaveCacheJob : public BaseEntryJob, public ScheduledJob::Worker {
 public:
  SaveCacheJob(SyncFilesController& controller, ScheduledJob& owner);

  const char* GetName() const override { return "SaveCacheJob"; }
  std::string GetDescription() const override { return "Saving files metadata"; }
  FCPriority GetPriority() const override { return 5; }
  int32_t GetNextStep(SyncFilesController& controller) override;
  bool Perform(SyncFilesController& controller) override;
  bool Complete(SyncFilesController& /*controller*/) override { return true; }
  using BaseEntryJob::Complete;
};
