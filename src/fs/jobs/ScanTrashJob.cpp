#include "fs/jobs/ScanTrashJob.h"

#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <vector>

#include "core/CoreClock.h"
#include "fs/ShareContext.h"
#include "fs/SyncFilesController.h"
#include "fs/SyncTrashFolder.h"
#include "fs/storage/SQLiteTransaction.h"
#include "fs/storage/SyncDb.h"
#include "logging/Log.h"

namespace {
// The archiving activity of the job monitor.
constexpr int32_t kArchivingActivity = 12;
}  // namespace

ScanTrashJob::ScanTrashJob(SyncFilesController& controller, std::set<std::string>* streamNames,
                           SyncDb* db)
    : BaseEntryJob(controller),
      startTime_(CachedMonotonicSeconds()),
      streamNames_(streamNames),
      db_(db) {}

ScanTrashJob::~ScanTrashJob() {
  // Dropped unrun (its pool went away): the mark must not stay set.
  if (!finished_) GetController().OnTrashScanFinished(startTime_);
}

std::string ScanTrashJob::GetDescription() const {
  if (trash_ == nullptr) return std::string();
  const SyncTrashFolder::ScanContext& scan = trash_->GetScanContext();
  char text[128];
  std::snprintf(text, sizeof(text),
                "Scanning and cleaning Archive: found files %" PRIu32 ", removed files %" PRIu32,
                scan.GetTotalCount(), scan.GetDeletedCount());
  return text;
}

int32_t ScanTrashJob::GetNextStep(SyncFilesController& controller) {
  SetActivity(kArchivingActivity, controller.jobActivityMonitor);
  trash_ = controller.trashFolder.get();
  return PERFORM_DISK;
}

bool ScanTrashJob::Perform(SyncFilesController& controller) {
  const ShareContext& share = controller.GetShare();
  const std::string streams = controller.GetPrefsFolderPath() + "/Streams";
  LogDebug(LogCategory::kFiles, "FC[%R]: scan trash job for path \"%s\"", &share.logTag,
           streams.c_str());
  std::vector<SyncTrashFolder::RemovedEntry> removed;
  if (trash_ != nullptr) trash_->Scan(removed);
  if (removed.empty() || db_ == nullptr) return true;
  const std::unique_lock<std::recursive_mutex> mainLock = db_->MainLock();
  SQLiteTransaction transaction(db_->GetMainDb());
  for (const SyncTrashFolder::RemovedEntry& entry : removed) db_->DeleteDeletedFile(entry.path);
  transaction.End();
  return true;
}

bool ScanTrashJob::Complete(SyncFilesController& controller) {
  finished_ = true;
  if (streamNames_ != nullptr) streamNames_->clear();
  controller.OnTrashScanFinished(startTime_);
  return true;
}
