#include "fs/jobs/SaveCacheJob.h"

#include <mutex>

#include "fs/ShareContext.h"
#include "fs/SyncFilesController.h"
#include "fs/storage/SQLiteTransaction.h"
#include "fs/storage/SyncDb.h"
#include "logging/Log.h"

SaveCacheJob::SaveCacheJob(SyncFilesController& controller, ScheduledJob& owner)
    : BaseEntryJob(controller) {
  Attach(owner);
}

int32_t SaveCacheJob::GetNextStep(SyncFilesController& controller) {
  LogDebug(LogCategory::kFiles,
           "SaveCacheJob[%R][%p]: going to save files metadata cache, iterative transfer cache",
           &controller.GetShare().logTag, this);
  return PERFORM_DISK;
}

bool SaveCacheJob::Perform(SyncFilesController& controller) {
  if (controller.database == nullptr) return true;
  SyncDb& db = *controller.database;
  {
    const std::unique_lock<std::recursive_mutex> mainLock = db.MainLock();
    // A save is a new attempt: a failure of an earlier one does not stop it.
    db.GetMainDb().ClearError();
    SQLiteTransaction transaction(db.GetMainDb());
    const bool written = db.CommitKeyValueChanges();
    // Changes not committed are queued again by the database.
    if (transaction.End() && written) {
      LogDebug(LogCategory::kFiles, "SaveCacheJob[%R][%p]: saved files metadata",
               &controller.GetShare().logTag, this);
    }
  }
  // As after a save of the entries: the pages stay in the file.
  db.ReleaseCacheMemory();
  return true;
}
