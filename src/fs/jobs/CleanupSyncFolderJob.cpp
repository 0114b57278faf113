#include "fs/jobs/CleanupSyncFolderJob.h"

#include <utility>

#include "core/CoreLock.h"
#include "core/SyncError.h"
#include "fs/ShareContext.h"
#include "fs/SyncFilesController.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"

CleanupSyncFolderJob::CleanupSyncFolderJob(SyncFilesController& owner,
                                           std::shared_ptr<BaseTransfer> owningTransfer)
    : folderPath(owner.GetFolderRootPath()),
      prefsFolderName(owner.prefsFolderName),
      transfer(std::move(owningTransfer)),
      controller(owner.shared_from_this()) {}

bool CleanupSyncFolderJob::Execute() {
  bool ready = false;
  SYNC_ERROR storageError = SE_NO_ERROR;
  {
    const ScopedCoreLock lock;
    storageError = controller->GetStorageError(false);
    ready = controller->initialized && controller->databaseLoaded && storageError == SE_NO_ERROR;
  }
  if (!ready) {
    LogDebug(LogCategory::kFiles,
             "CLEANUP_JOB[%R]: won't clean up folder \"%s\": initialized = %d, loaded = %d, "
             "storage error = %d",
             &controller->GetShare().logTag, folderPath.c_str(), controller->initialized ? 1 : 0,
             controller->databaseLoaded ? 1 : 0, static_cast<int>(storageError));
    return true;
  }
  LogDebug(LogCategory::kFiles, "CLEANUP_JOB[%R]: Cleanup for folder \"%s\"",
           &controller->GetShare().logTag, folderPath.c_str());
  CleanupFolder(folderPath, true);
  CleanupPrefsFolder();
  return true;
}
