// Saving the folder's entries, metadata and archive records, and the
// controller's scheduled tasks with their per-second upkeep.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/TransferSettings.h"
#include "fs/FileEntryIterators.h"
#include "fs/GatewayCache.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/SyncFilesControllerVirtual.h"
#include "fs/SyncMutexFile.h"
#include "fs/SyncTrashFolder.h"
#include "fs/jobs-monitor/JobActivityMonitor.h"
#include "fs/jobs/CheckMutexJob.h"
#include "fs/jobs/FixFSErrorJob.h"
#include "fs/jobs/ForceFullIndexingJob.h"
#include "fs/jobs/RecheckLockedFilesJob.h"
#include "fs/jobs/SaveCacheJob.h"
#include "fs/jobs/SaveFileEntriesJob.h"
#include "fs/jobs/SaveTrashCacheJob.h"
#include "fs/jobs/ScanTreeForFSEventsJob.h"
#include "fs/jobs/ScheduledJob.h"
#include "fs/jobs/ScheduledTreeScanJob.h"
#include "fs/storage/SQLite.h"
#include "fs/storage/SQLiteStatement.h"
#include "fs/storage/SQLiteTransaction.h"
#include "fs/storage/SyncDb.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "logging/Log.h"

namespace {

// The cluster role of the leader, whose mutex is checked every second.
// A cluster of this type keeps a gateway cache.
constexpr uint32_t kGatewayClusterType = 2;
// Seconds from an own removal or rename to the save that records it: long
// enough that a scan's removals of a whole folder go in one save, short
// against the time a peer takes to hear of them and a kill to come.
constexpr int64_t kOwnChangeSaveDelay = 2;
// Between two set-ups of a database whose first one failed.
constexpr int64_t kDatabaseSetUpRetrySeconds = 10;

}  // namespace

// ---- Saving

void SyncFilesController::SaveFiles(bool forced, bool async) {
  // A calculation under way takes the stale entries itself; arming it again
  // then would only compute the same hash a second time. What changes after
  // it passed stays stale and is armed by the next save.
  if (tree_ != nullptr && !tree_->GetRoot().IsTreeHashCurrent() && treeHashTask != nullptr &&
      !treeHashTask->IsRunning()) {
    treeHashTask->Schedule("new files");
  }
  if (!initialized || !databaseLoaded || removed) return;
  if (async) {
    if (saveFileEntriesTask == nullptr || saveCacheTask == nullptr || saveTrashTask == nullptr) {
      return;
    }
    if (!forced) {
      constexpr const char* kReason = "SyncFilesController::SaveFiles";
      saveFileEntriesTask->Schedule(kReason);
      saveCacheTask->GetTask().Schedule(kReason);
      saveTrashTask->GetTask().Schedule(kReason);
    } else {
      const std::string reason = "SyncFilesController::SaveFiles - forced";
      saveFileEntriesTask->ForceRun(reason);
      saveCacheTask->GetTask().RunNow(reason);
      saveTrashTask->GetTask().RunNow(reason);
    }
    return;
  }
  SaveNow();
}

void SyncFilesController::SaveNow() {
  if (database == nullptr) return;
  LogDebug(LogCategory::kFiles, "FC[%R]: saving DB synchronously...", &share_->logTag);
  SyncDb& db = *database;
  {
    std::vector<SyncTrashFolder::SavedRow> rows;
    std::vector<std::string> removed;
    if (trashFolder != nullptr) trashFolder->TakeUnsaved(rows, removed);
    bool keyValues = false;
    bool archive = false;
    bool committed = false;
    {
      // Released before the archive's own lock is taken again below.
      const std::unique_lock<std::recursive_mutex> mainLock = db.MainLock();
      // A new attempt on either connection, as a periodic save's is.
      {
        const std::unique_lock<std::mutex> filesLock = db.FilesLock();
        db.GetFilesDb().ClearError();
      }
      db.GetMainDb().ClearError();
      SQLiteTransaction transaction(db.GetMainDb());
      keyValues = db.CommitKeyValueChanges();
      archive = SyncTrashFolder::WriteSaved(db, rows, removed);
      committed = transaction.End();
    }
    if ((!archive || !committed) && trashFolder != nullptr) {
      trashFolder->RestoreUnsaved(rows, std::move(removed));
    }
    if (keyValues && archive && committed) {
      LogDebug(LogCategory::kFiles, "FC[%R]: saved files metadata, saved archive DB",
               &share_->logTag);
    } else {
      LogDebug(LogCategory::kFiles, "FC[%R]: failed to save files metadata or archive DB",
               &share_->logTag);
    }
    // The rows may name what only those changes hold (a peer id new to
    // the folder): a restart would refuse them as broken.
    if (!keyValues || !committed) return;
  }
  LogDebug(LogCategory::kFiles, "FC[%R]: saved %d file entries", &share_->logTag,
           SaveModifiedEntriesNow(db));
}

int SyncFilesController::SaveModifiedEntriesNow(SyncDb& db) {
  SyncFileEntry* root = GetRootEntry();
  if (root == nullptr) return 0;
  // A batch or a row written at once may be on the connection now; a row
  // written at once waiting for it holds an older image than these.
  const std::unique_lock<std::mutex> filesLock = db.FilesLock();
  const uint64_t ticket = db.TakeImageTicket();
  struct Release {
    SyncDb& db;
    uint64_t ticket;
    ~Release() { db.ReleaseImageTicket(ticket); }
  } release{db, ticket};
  SQLite& files = db.GetFilesDb();
  files.ClearError();
  SQLiteTransaction transaction(files);
  if (!transaction.HasBegun()) return 0;
  // The walk clears the marks of the folders it enters; the entries keep
  // theirs. Nothing changes the tree before the COMMIT below.
  std::vector<SyncFileEntry*> written;
  bool failed = false;
  // A batch still out may not reach the file: its rows are not marked.
  const bool vouches =
      saveFileEntriesTask == nullptr || saveFileEntriesTask->GetOutstandingJobs() == 0;
  {
    SQLiteStatement statement;
    SaveFileEntriesFilter filter;
    ByteVector image;
    for (SyncFileEntry::d_iterator walk(root, &filter); walk.Current() != nullptr && !failed;
         walk.Next()) {
      SyncFileEntry* entry = walk.Current();
      if (!entry->IsModified()) continue;
      if (entry->NeedsTreeHashRecalc()) entry->UpdateStoredDigest(*share_);
      image.clear();
      SerializeEntryForDb(*entry, image);
      if (!db.WriteFile(entry->GetRelativePath(), image, statement)) {
        failed = true;
        entry->SetModified(true, true);
      } else {
        written.push_back(entry);
      }
    }
  }
  const timespec seen = diskSeenAt_;
  const bool withSeen = vouches && !failed;
  // Every entry is in the file with this commit: the stamps go with them.
  if (withSeen && db.WriteDiskSeenAt(seen)) db.WriteDiskStamps(CollectDiskStampsToSave());
  if (transaction.End()) {
    if (withSeen) OnDiskSeenAtSaved(seen);
    if (db.HasRowsAhead()) {
      for (SyncFileEntry* entry : written) db.NoteImageCommitted(entry->GetRelativePath(), ticket);
    }
    return static_cast<int>(written.size());
  }
  // Nothing reached the file: the next save must find every one of them.
  for (SyncFileEntry* entry : written) entry->SetModified(true, true);
  return 0;
}

void SyncFilesController::SaveOwnChangeSoon() {
  if (ownChangeSaveDue_ < 0) ownChangeSaveDue_ = CoreClock::seconds.load() + kOwnChangeSaveDelay;
}

void SyncFilesController::RetryDatabaseSetUpIfDue() {
  if (!databaseSetUpRetried_ || database == nullptr) return;
  const int64_t now = CoreClock::seconds.load();
  if (now < databaseSetUpRetryAt_) return;
  // The connections are closed and the files one freed: only while nothing
  // else of the folder can hold or read them (a disk job reading file ids or
  // metadata, a scan, a save). The error is read only then too: a save
  // clears it for the time of its attempt.
  const bool saving =
      (saveCacheTask != nullptr && saveCacheTask->GetActiveWorkers() != 0) ||
      (saveTrashTask != nullptr && saveTrashTask->GetActiveWorkers() != 0) ||
      (saveFileEntriesTask != nullptr && saveFileEntriesTask->GetOutstandingJobs() != 0);
  if (saving || !IsIdle() || IsIndexing()) return;
  if (database->HasError() == 0) {
    databaseSetUpRetried_ = false;
    return;
  }
  database->Close();
  database->Init(settings, kDbPreloadNone);
  if (database->HasError() != 0) {
    databaseSetUpRetryAt_ = now + kDatabaseSetUpRetrySeconds;
    return;
  }
  databaseSetUpRetried_ = false;
  LogMessage(LogCategory::kFiles, "FC[%R]: database set up on a later try", &share_->logTag);
  database->UpdateErrorState();
  storageError = GetStorageError(false);
}

void SyncFilesController::SaveOwnChangesIfDue() {
  if (ownChangeSaveDue_ < 0 || CoreClock::seconds.load() < ownChangeSaveDue_) return;
  if (!initialized || !databaseLoaded || removed || saveFileEntriesTask == nullptr) return;
  ownChangeSaveDue_ = -1;
  // Only the entries: the periodic saves of the metadata and the archive
  // keep their intervals, and the entries' next periodic save comes one
  // db_save_interval after this one.
  saveFileEntriesTask->ForceRun("own removals or renames");
}

void SyncFilesController::OnEntriesSaveWalkStarted(bool earlierBatchesOut) {
  walkDiskSeenAt_ = diskSeenAt_;
  walkVouches_ = !earlierBatchesOut;
}

void SyncFilesController::OnEntriesSaveFailed() {
  walkVouches_ = false;
}

bool SyncFilesController::HasDiskSeenAtToSave() const {
  return walkVouches_ && IsDiskSeenAtNew(walkDiskSeenAt_);
}

std::optional<timespec> SyncFilesController::DiskSeenAtToSave() const {
  if (!walkVouches_) return std::nullopt;
  return walkDiskSeenAt_;
}

bool SyncFilesController::IsDiskSeenAtNew(const timespec& when) const {
  return when.tv_sec != savedDiskSeenAt_.tv_sec || when.tv_nsec != savedDiskSeenAt_.tv_nsec;
}

void SyncFilesController::OnDiskSeenAtSaved(const timespec& when) {
  savedDiskSeenAt_ = when;
}

void SyncFilesController::CloseDb() {
  SaveFiles(true, false);
  if (database != nullptr) database->Close();
  database.reset();
  dbClosed_ = true;
}

// ---- Scheduled tasks

void SyncFilesController::InitTasks() {
  const auto setting = [this](TransferSettings::Key key) {
    return [this, key] { return GetSettings().GetInt(key); };
  };
  // Destroyed only with the controller or the next InitTasks: a job task
  // outlives the jobs attached to it, a walk the jobs it made.
  checkMutexTask = std::make_unique<ScheduledJob>(
      setting(TransferSettings::kMutexFileCheckInterval), [this] { StartCheckMutexJob(); },
      "CheckMutex");
  fixFSErrorsTask = std::make_unique<ScheduledJob>(
      setting(TransferSettings::kSyncFixFsErrorsInterval), [this] { OnFixFSErrors(); },
      "FixFSErrors");
  fixFSErrorsScanTask =
      std::make_unique<ScheduledTreeScanJob<FixFSErrorJob>>(*this, nullptr, "FixFSErrorsScanTask");
  manualFSEventsScanTask = std::make_unique<ScheduledTreeScanJob<ScanTreeForFSEventsJob>>(
      *this, nullptr, "ManualFSEventsScanTask");
  forceFullIndexingTask = std::make_unique<ScheduledTreeScanJob<ForceFullIndexingJob>>(
      *this, nullptr, "ForceFullIndexingTask");
  saveFileEntriesTask = std::make_unique<ScheduledTreeScanJob<SaveFileEntriesJob>>(
      *this, setting(TransferSettings::kDbSaveInterval), "SaveFileEntriesTask");
  InitListTasks();
  uncheckInvalidatedFilesTask = std::make_unique<ListUpdateTask>(
      [this](CoUtil::Scheduler& scheduler) { return UncheckInvalidatedFiles(scheduler); },
      "SyncFilesController::UncheckInvalidatedFiles");
  UpdateTreeHashTask();
  saveCacheTask = std::make_unique<ScheduledJob>(
      setting(TransferSettings::kDbSaveMetadataInterval),
      [this] { QueueSaveJob(std::make_unique<SaveCacheJob>(*this, *saveCacheTask)); },
      "SaveCacheTask");
  saveTrashTask = std::make_unique<ScheduledJob>(
      setting(TransferSettings::kDbSaveTrashInterval),
      [this] { QueueSaveJob(std::make_unique<SaveTrashCacheJob>(*this, *saveTrashTask)); },
      "SaveTrashTask");
  if (share_->clusterType == kGatewayClusterType) {
    gatewayCache = std::make_shared<GatewayCache>(settings);
  }
}

void SyncFilesController::DestroyTasks() {
  resetDownloadPriorityTask.reset();
  saveTrashTask.reset();
  saveCacheTask.reset();
  treeHashTask.reset();
  uncheckInvalidatedFilesTask.reset();
  updateStreamWhiteListTask.reset();
  updateIgnoreListTask.reset();
  saveFileEntriesTask.reset();
  forceFullIndexingTask.reset();
  manualFSEventsScanTask.reset();
  fixFSErrorsScanTask.reset();
  fixFSErrorsTask.reset();
  checkMutexTask.reset();
}

void SyncFilesController::StartCheckMutexJob() {
  if (mutexFile == nullptr) return;
  QueueEntryJob(std::make_unique<CheckMutexJob>(*this, mutexFile, *checkMutexTask));
}

void SyncFilesController::OnCloudCredentialsChanged() {
  if (checkMutexTask == nullptr || GetStorageError(true) == SE_NO_ERROR) return;
  checkMutexTask->GetTask().RunNow("credentials changed");
}

void SyncFilesController::OnFixFSErrors() {
  if (GetStorageError(false) != SE_NO_ERROR) {
    fixFSErrorsTask->GetTask().Schedule("retry later");
    return;
  }
  fixFSErrorsScanTask->Schedule("OnFixFSErrors");
}

void SyncFilesController::QueueSaveJob(std::unique_ptr<BaseEntryJob> job) {
  QueueJobParams params;
  params.diskId = GetDbDriveId();
  params.runNow = true;
  QueueEntryJob(std::move(job), params);
}

void SyncFilesController::KickScheduledTask(const std::string& reason, bool now) {
  if (fixFSErrorsTask == nullptr) return;
  if (now) {
    fixFSErrorsTask->GetTask().RunNow(reason);
  } else {
    fixFSErrorsTask->GetTask().Schedule(reason.c_str());
  }
}

void SyncFilesController::OnTransferTick() {
  ReportIndexedActivity();
  if (!initialized) return;
  storageError = GetStorageError(false);
  if (database != nullptr) database->UpdateErrorState();
  if (checkMutexTask != nullptr &&
      (GetMutexFileError() != SE_NO_ERROR || share_->clusterRole == kClusterLeaderRole)) {
    checkMutexTask->GetTask().Schedule("recheck");
  }
  RetryDatabaseSetUpIfDue();
  SaveFiles(false, true);
  SaveOwnChangesIfDue();
  PostDueEntryRetries();
  // Finished jobs per second, which the console's activity feed reads.
  if (const std::shared_ptr<JobActivityMonitor> monitor = jobActivityMonitor.lock()) {
    monitor->UpdateJobRates();
  }
}

void SyncFilesControllerVirtual::InitTasks() {
  SyncFilesController::InitTasks();
  // A folder of files added by path has no mutex file to check.
  checkMutexTask = std::make_unique<ScheduledJob>([] { return -1; }, [] {}, "CheckMutexStub");
}
