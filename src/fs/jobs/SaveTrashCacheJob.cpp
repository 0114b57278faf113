/*
 * Saves the archive's pending changes in one pass: Perform takes them out of the trash folder,
 * writes them in a transaction on the main database, and gives them back if any part fails.
 * Without a database it returns before taking anything, so the changes stay pending.
 */
#include "fs/jobs/SaveTrashCacheJob.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fs/ShareContext.h"
#include "fs/SyncFilesController.h"
#include "fs/SyncTrashFolder.h"
#include "fs/storage/SQLiteTransaction.h"
#include "fs/storage/SyncDb.h"
#include "logging/Log.h"

SaveTrashCacheJob::SaveTrashCacheJob(SyncFilesController& controller, ScheduledJob& owner)
    : BaseEntryJob(controller) {
  Attach(owner);
}

bool SaveTrashCacheJob::Perform(SyncFilesController& controller) {
  const ShareContext& share = controller.GetShare();
  LogDebug(LogCategory::kFiles, "SaveTrashCacheJob[%R][%p]: going to save archive DB",
           &share.logTag, this);
  if (controller.database == nullptr) return true;
  SyncDb& db = *controller.database;
  std::vector<SyncTrashFolder::SavedRow> rows;
  std::vector<std::string> removed;
  if (controller.trashFolder != nullptr) controller.trashFolder->TakeUnsaved(rows, removed);
  bool written = false;
  bool committed = false;
  {
    // Released before the archive's own lock is taken again below.
    const std::unique_lock<std::recursive_mutex> mainLock = db.MainLock();
    // An error left by an earlier save must not count against this one.
    db.GetMainDb().ClearError();
    SQLiteTransaction transaction(db.GetMainDb());
    // The short circuit keeps rows from being written when no transaction has begun.
    written = transaction.HasBegun() && SyncTrashFolder::WriteSaved(db, rows, removed);
    committed = transaction.End();
  }
  // Counted now because the failure branch moves removed away before it logs.
  const auto updated = static_cast<uint64_t>(rows.size());
  const auto deleted = static_cast<uint64_t>(removed.size());
  if (!written || !committed) {
    if (controller.trashFolder != nullptr) {
      controller.trashFolder->RestoreUnsaved(rows, std::move(removed));
    }
    LogDebug(LogCategory::kFiles,
             "SaveTrashCacheJob[%R][%p]: failed to save archive DB: %z updated, %z removed",
             &share.logTag, this, updated, deleted);
    // The job still ends normally; the restored changes wait for a later save.
    return true;
  }
  LogDebug(LogCategory::kFiles,
           "SaveTrashCacheJob[%R][%p]: saved archive DB: %z updated, %z removed", &share.logTag,
           this, updated, deleted);
  return true;
}
