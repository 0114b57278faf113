#pragma once

#include <cstdint>
#include <string>

#include "fs/jobs/BaseEntryCoJob.h"

// Clears a path on disk that a read-only folder's tree does not know: a
// folder goes into the archive file by file and is removed, anything else
// through the strategy's archive move. A path that cannot be archived stays
// for the next periodic rescan; the tree is not touched.
//
// Threads: as every entry co-job; CoPerform on the drive's disk thread reads
// only the job's path and type.
class RemoveUnknownPathJob : public BaseEntryCoJob {
 public:
  // fullPath: the path on disk; entryType: its type from the file
  // information (2 a folder).
  RemoveUnknownPathJob(SyncFilesController& controller, std::string fullPath, uint32_t entryType);

  const char* GetName() const override { return "RemoveUnknownPathJob"; }
  FCPriority GetPriority() const override { return 2; }
  int32_t GetFirstStep(SyncFilesController& /*controller*/) override { return PERFORM_DISK; }
  Task CoPerform(SyncFilesController& controller, CoUtil::Scheduler& scheduler) override;
  Task CoComplete(SyncFilesController& controller, CoUtil::Scheduler& scheduler) override;

  const std::string& GetFullPath() const { return fullPath_; }
  uint32_t GetEntryType() const { return entryType_; }

 private:
  std::string fullPath_;
  uint32_t entryType_;
};
