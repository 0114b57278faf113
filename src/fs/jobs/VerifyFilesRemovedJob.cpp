/*
 * Makes sure the folder is still reachable before missing children are processed. The two steps
 * communicate through fields alone: CoPerform leaves its verdict either in the mutex file's error
 * or in rootPresent_, and CoComplete reads whichever of the two applies.
 */
#include "fs/jobs/VerifyFilesRemovedJob.h"

#include <sys/stat.h>

#include <utility>

#include "core/SyncError.h"
#include "fs/ShareContext.h"
#include "fs/SyncMutexFile.h"

VerifyFilesRemovedJob::VerifyFilesRemovedJob(
    SyncFilesController& controller, const ScanContext& context, FileEntryWeakPtr folderEntry,
    std::shared_ptr<SyncFilesController::ListingMap> missingChildren,
    std::shared_ptr<SyncMutexFile> mutexFile)
    : IndexingCoJob(controller),
      context_(context),
      folderEntry_(std::move(folderEntry)),
      missingChildren_(std::move(missingChildren)),
      mutexFile_(std::move(mutexFile)),
      root_(controller.GetFolderRootPath()) {}

VerifyFilesRemovedJob::Task VerifyFilesRemovedJob::CoPerform(SyncFilesController& controller,
                                                             CoUtil::Scheduler& /*scheduler*/) {
  if (mutexFile_ != nullptr) {
    mutexFile_->RunDriveTest();
    // Verify is not run over a failed drive test, so the test's error is still there for
    // CoComplete.
    if (mutexFile_->GetError() == SE_NO_ERROR) {
      // Forced: a check made shortly before the drive went away must not
      // vouch for it now.
      mutexFile_->Verify(controller.GetShare().clusterRole, 0, true);
    }
  } else {
    struct stat info {};
    // A root replaced by a regular file counts as absent; st_mode is read only after stat
    // succeeded.
    rootPresent_ = stat(root_.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  }
  co_return;
}

VerifyFilesRemovedJob::Task VerifyFilesRemovedJob::CoComplete(SyncFilesController& controller,
                                                              CoUtil::Scheduler& scheduler) {
  // With a mutex file rootPresent_ is never set and stays false, so it must not be consulted in
  // that case.
  if (mutexFile_ != nullptr ? mutexFile_->GetError() != SE_NO_ERROR : !rootPresent_) co_return;
  co_await controller.ProcessListedFolder(context_, folderEntry_, missingChildren_, true,
                                          scheduler);
}
