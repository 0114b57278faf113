#pragma once

#include <string>

#include "fs/jobs/BaseEntryJob.h"

// Gives a file that sits on disk under a conflict name the name on disk the
// controller now finds valid for it (MakeAlternateName; its own name once
// the conflict is gone): one rename on the disk thread, then the entry's
// stored name on disk follows. A failed rename is logged and changes
// nothing. It locks its parent folder's path, so it runs apart from the
// other jobs of that folder.
//
// Threads: core thread but for Perform (disk thread), which reads only the
// paths and names taken at dispatch.
class FixConflictNameJob : public BaseEntryJob {
 public:
  FixConflictNameJob(SyncFilesController& controller, SyncFileEntry* entry);

  const char* GetName() const override { return "FixConflictNameJob"; }
  int32_t GetNextStep(SyncFilesController& controller) override;
  bool Perform(SyncFilesController& controller) override;
  bool Complete(SyncFilesController& controller) override;
  using BaseEntryJob::Complete;

 private:
  std::string oldPath_;
  std::string newPath_;
  // The valid name on disk and whether it is the entry's own name.
  std::string validName_;
  bool ownName_ = false;
  bool populatedPlaceholder_ = false;
  bool fixed_ = false;
};
