#pragma once

#include <memory>
#include <string>

#include "core/SyncError.h"
#include "fs/jobs/BaseEntryJob.h"
#include "fs/jobs/ScheduledJob.h"

class SyncMutexFile;

// The folder's scheduled mutex check: on a disk thread it lets the ignore and
// stream lists refresh from their files and verifies that the mutex file
// still names this folder; on the core thread it switches the folder's change
// notification on or off and, after a failure, arms its task again ("check
// failed"). A mutex file gone meanwhile fails the check.
//
// A cloud folder that holds no entry yet gets its root (and preferences
// folder) made first: they cannot be made before the service lets the agent
// in (credentials given after the folder), and with nothing kept there their
// absence is no removed storage. A root missing once entries exist still fails the check.
// While they cannot be made, the error that the start could not make them
// keeps describing the present cause (credentials missing, then refused).
class CheckMutexJob : public BaseEntryJob, public ScheduledJob::Worker {
 public:
  CheckMutexJob(SyncFilesController& controller, std::weak_ptr<SyncMutexFile> mutexFile,
                ScheduledJob& owner);

  const char* GetName() const override { return "CheckMutexJob"; }
  int32_t GetNextStep(SyncFilesController& /*controller*/) override { return PERFORM_DISK; }
  bool Perform(SyncFilesController& controller) override;
  bool Complete(SyncFilesController& controller) override;
  using BaseEntryJob::Complete;

  SYNC_ERROR GetError() const { return error_; }

 private:
  void MakeMissingRoot(SyncFilesController& controller);

  std::weak_ptr<SyncMutexFile> mutexFile_;
  ScheduledJob& owner_;
  SYNC_ERROR error_ = SE_NO_ERROR;
  // Why the missing folders could not be made this time; empty when they
  // were, or were not missing.
  std::string missingFolderFailure_;
  // Read on the core thread when the job is made.
  bool makesMissingRoot_ = false;
};
