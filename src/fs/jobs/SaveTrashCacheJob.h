#pragma once

#include "fs/jobs/BaseEntryJob.h"
#include "fs/jobs/ScheduledJob.h"

// Writes the archive folder's changed records to the deleted_files2 table and
// deletes the rows of the records that left it, in one transaction on the
// database's disk thread; the archive is locked only while its records are
// copied. A transaction that does not commit hands the dirty marks and the
// removed paths back to the archive, for the next save.
class SaveTrashCacheJob : public BaseEntryJob, public ScheduledJob::Worker {
 public:
  SaveTrashCacheJob(SyncFilesController& controller, ScheduledJob& owner);

  const char* GetName() const override { return "SaveTrashCacheJob"; }
  std::string GetDescription() const override { return "Saving Archive metadata"; }
  FCPriority GetPriority() const override { return 5; }
  int32_t GetNextStep(SyncFilesController& /*controller*/) override { return PERFORM_DISK; }
  bool Perform(SyncFilesController& controller) override;
  bool Complete(SyncFilesController& /*controller*/) override { return true; }
  using BaseEntryJob::Complete;
};
