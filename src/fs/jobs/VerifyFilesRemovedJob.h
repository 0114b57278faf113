#pragma once

#include <memory>
#include <string>

#include "fs/FileEntryWeakPtr.h"
#include "fs/ScanContext.h"
#include "fs/SyncFilesController.h"
#include "fs/jobs/IndexingCoJob.h"

class SyncMutexFile;

// Stands between a listing that misses known children and their removal: on
// the drive's disk thread it tests the drive and verifies the folder's mutex
// file, and only when both hold does the core thread go on with the
// listing's removals. A drive that went away lists as empty, so a failure
// drops the removals. Without a mutex file the folder root must still be a
// folder.
class VerifyFilesRemovedJob : public IndexingCoJob {
 public:
  VerifyFilesRemovedJob(SyncFilesController& controller, const ScanContext& context,
                        FileEntryWeakPtr folderEntry,
                        std::shared_ptr<SyncFilesController::ListingMap> missingChildren,
                        std::shared_ptr<SyncMutexFile> mutexFile);

  const char* GetName() const override { return "VerifyFilesRemovedJob"; }
  FCPriority GetPriority() const override { return context_.GetBasePriority(); }
  int32_t GetFirstStep(SyncFilesController& /*controller*/) override { return PERFORM_DISK; }
  Task CoPerform(SyncFilesController& controller, CoUtil::Scheduler& scheduler) override;
  Task CoComplete(SyncFilesController& controller, CoUtil::Scheduler& scheduler) override;

 private:
  ScanContext context_;
  // Weak: the folder may leave the tree while the drive is checked.
  FileEntryWeakPtr folderEntry_;
  std::shared_ptr<SyncFilesController::ListingMap> missingChildren_;
  std::shared_ptr<SyncMutexFile> mutexFile_;
  // Taken on the core thread, for the disk step.
  const std::string root_;
  bool rootPresent_ = false;
};
