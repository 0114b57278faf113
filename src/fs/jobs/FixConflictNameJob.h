#pragma once

#include <string>

#include "core/ErrorInfo.h"
#include "fs/jobs/BaseEntryJob.h"

// Gives an entry the free name on disk SetConflictName chooses (its own name
// again once its conflict is gone) and renames its file to it. The least
// form: one attempt, no retry and no error record of a failed rename, which
// puts the previous name on disk back. Core thread but for Perform (disk
// thread).
class FixConflictNameJob : public BaseEntryJob {
 public:
  FixConflictNameJob(SyncFilesController& controller, SyncFileEntry* entry)
      : BaseEntryJob(controller, entry) {}

  const char* GetName() const override { return "FixConflictNameJob"; }
  int32_t GetNextStep(SyncFilesController& controller) override;
  bool Perform(SyncFilesController& controller) override;
  bool Complete(SyncFilesController& controller) override;
  using BaseEntryJob::Complete;

 private:
  std::string oldPath_;
  std::string newPath_;
  // The name on disk before the job changed it (empty: none).
  std::string oldDiskName_;
  bool moved_ = false;
  ErrorInfo error_;
};
