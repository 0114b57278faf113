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
  bool initialized = false;
  bool loaded = false;
  SYNC_ERROR storageError = SE_NO_ERROR;
  {
    const ScopedCoreLock lock;
    storageError = controller->GetStorageError(false);
    initialized = controller->initialized;
    loaded = controller->databaseLoaded;
  }
  if (!initialized || !loaded || storageError != SE_NO_ERROR) {
    LogDebug(LogCategory::kFiles,
             "CLEANUP_JOB[%R]: won't clean up folder \"%s\": initialized = %d, loaded = %d, "
             "storage error = %Lu",
             &controller->GetShare().logTag, folderPath.c_str(), initialized ? 1 : 0,
             loaded ? 1 : 0, static_cast<unsigned long long>(storageError));
    return true;
  }
  LogDebug(LogCategory::kFiles, "CLEANUP_JOB[%R]: Cleanup for folder \"%s\"",
           &controller->GetShare().logTag, folderPath.c_str());
  CleanupFolder(folderPath, true);
  CleanupPrefsFolder();
  return true;
}
