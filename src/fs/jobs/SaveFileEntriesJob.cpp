#include "fs/jobs/SaveFileEntriesJob.h"

#include <mutex>
#include <utility>

#include "core/CoreLock.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/storage/SQLite.h"
#include "fs/storage/SQLiteStatement.h"
#include "fs/storage/SQLiteTransaction.h"
#include "fs/storage/SyncDb.h"
#include "logging/Log.h"

SaveFileEntriesJob::SaveFileEntriesJob(SyncFilesController& controller,
                                       std::vector<TreeEntryRef>&& entries, bool endsWalk)
    : BaseEntryJob(controller), entries_(std::move(entries)) {
  if (endsWalk) diskSeenAt_ = controller.DiskSeenAtToSave();
}

SaveFileEntriesJob::~SaveFileEntriesJob() {
  if (entries_.empty() && !diskSeenAtWritten_ && ticketDb_ == nullptr) return;
  SyncFilesController& controller = GetController();
  ScopedCoreLock lock;
  // Dropped before its rows were written: the ticket goes with it.
  if (ticketDb_ != nullptr && controller.database.get() == ticketDb_) {
    ticketDb_->ReleaseImageTicket(ticket_);
  }
  if (diskSeenAtWritten_) controller.OnDiskSeenAtSaved(*diskSeenAt_);
  if (entries_.empty()) return;
  controller.OnEntriesSaveFailed();
  LogDebug(LogCategory::kFiles, "SaveFileEntriesJob[%R][%p]: failed to save %z files",
           &controller.GetShare().logTag, this, static_cast<uint64_t>(entries_.size()));
  for (TreeEntryRef& ref : entries_) {
    SyncFileEntry* entry = ref.entry.Get();
    if (entry == nullptr) entry = controller.FindEntry(ref.path);
    // Forced: the walk cleared the folders' marks on its way.
    if (entry != nullptr) entry->SetModified(true, true);
  }
}

bool SaveFileEntriesJob::ShouldScanEntry(const SyncFileEntry& entry) {
  return entry.IsModified();
}

bool SaveFileEntriesJob::CanQueueMore(uint64_t outstanding,
                                      const SyncFilesController& /*controller*/) {
  return outstanding == 0;
}

void SaveFileEntriesJob::OnWalkStarted(SyncFilesController& controller, uint64_t outstanding) {
  controller.OnEntriesSaveWalkStarted(outstanding != 0);
}

bool SaveFileEntriesJob::WantsWalkEnd(const SyncFilesController& controller) {
  return controller.HasDiskSeenAtToSave();
}

QueueJobParams SaveFileEntriesJob::GetQueueJobParams(const SyncFilesController& controller) {
  QueueJobParams params;
  params.diskId = controller.GetDbDriveId();
  params.runNow = true;
  return params;
}

SyncFileEntry* SaveFileEntriesJob::Resolve(SyncFilesController& controller, TreeEntryRef& ref) {
  if (SyncFileEntry* entry = ref.entry.Get()) return entry;
  SyncFileEntry* entry = controller.FindEntry(ref.path);
  if (entry == nullptr || !entry->IsModified()) return nullptr;
  ref.entry.Assign(entry);
  return entry;
}

int32_t SaveFileEntriesJob::GetNextStep(SyncFilesController& controller) {
  LogDebug(LogCategory::kFiles, "SaveFileEntriesJob[%R][%p]: going to save %z files",
           &controller.GetShare().logTag, this, static_cast<uint64_t>(entries_.size()));
  records_.reserve(entries_.size());
  // Taken with the images: a row written at once after it holds a newer one.
  if (ticketDb_ != nullptr && ticketDb_ == controller.database.get()) {
    ticketDb_->ReleaseImageTicket(ticket_);
  }
  ticketDb_ = controller.database.get();
  if (ticketDb_ != nullptr) ticket_ = ticketDb_->TakeImageTicket();
  std::vector<TreeEntryRef> kept;
  kept.reserve(entries_.size());
  for (TreeEntryRef& ref : entries_) {
    SyncFileEntry* entry = Resolve(controller, ref);
    if (entry == nullptr) continue;
    if (entry->NeedsTreeHashRecalc()) entry->UpdateStoredDigest(controller.GetShare());
    entry->SetModified(false);
    Record record{entry->GetRelativePath(), ByteVector()};
    controller.SerializeEntryForDb(*entry, record.data);
    records_.push_back(std::move(record));
    kept.push_back(std::move(ref));
  }
  entries_ = std::move(kept);
  // A whole save: the disk stamps go with its last rows.
  if (diskSeenAt_.has_value() && controller.IsDiskSeenAtNew(*diskSeenAt_)) {
    diskStamps_ = controller.CollectDiskStampsToSave();
  }
  return PERFORM_DISK;
}

bool SaveFileEntriesJob::Perform(SyncFilesController& controller) {
  if (controller.database == nullptr) return true;
  // The rows may name what only the queued changes hold (a peer id new to
  // the folder): written without them, a restart would refuse the rows as
  // broken. Left to the next save with them.
  if (CommitKeyValues(controller) && WriteRecords(controller)) {
    LogDebug(LogCategory::kFiles, "SaveFileEntriesJob[%R][%p]: saved %z files",
             &controller.GetShare().logTag, this, static_cast<uint64_t>(records_.size()));
    entries_.clear();
  }
  records_.clear();
  // Saves come once per interval, and the first one after an indexing
  // writes every row: the connections would keep the pages it read (up to
  // SQLite's 2 MB cache each) until the folder closes.
  controller.database->ReleaseCacheMemory();
  return true;
}

bool SaveFileEntriesJob::CommitKeyValues(SyncFilesController& controller) {
  SyncDb& db = *controller.database;
  const std::unique_lock<std::recursive_mutex> mainLock = db.MainLock();
  const std::unique_lock<std::mutex> filesLock = db.FilesLock();
  // A save is a new attempt: a failure of an earlier one, on either
  // connection, does not stop it.
  db.GetFilesDb().ClearError();
  db.GetMainDb().ClearError();
  SQLiteTransaction transaction(db.GetMainDb());
  const bool written = db.CommitKeyValueChanges();
  if (!transaction.End() || !written) return false;
  LogDebug(LogCategory::kFiles, "SaveFileEntriesJob[%R][%p]: saved files metadata",
           &controller.GetShare().logTag, this);
  return true;
}

bool SaveFileEntriesJob::WriteRecords(SyncFilesController& controller) {
  SyncDb& db = *controller.database;
  const std::unique_lock<std::mutex> filesLock = db.FilesLock();
  SQLite& files = db.GetFilesDb();
  files.ClearError();
  SQLiteTransaction transaction(files);
  const bool ownTicket = ticketDb_ == &db;
  const auto release = [&] {
    if (ownTicket) db.ReleaseImageTicket(ticket_);
    ticketDb_ = nullptr;
  };
  if (!transaction.HasBegun()) {
    release();
    return false;
  }
  bool written = true;
  bool skipped = false;
  {
    SQLiteStatement statement;
    for (const Record& record : records_) {
      // Written at once since this image was taken: the entry is modified
      // again, and the next save brings the newer image.
      if (ownTicket && !db.IsImageCurrent(record.path, ticket_)) {
        skipped = true;
        continue;
      }
      if (!db.WriteFile(record.path, record.data, statement)) {
        written = false;
        break;
      }
    }
  }
  // With a row left to a later save, the entries do not yet hold what this
  // moment vouches for: a later whole save writes it.
  const bool withMoment = diskSeenAt_.has_value() && !skipped;
  if (written && withMoment) written = db.WriteDiskSeenAt(*diskSeenAt_);
  if (written && withMoment && diskStamps_.has_value()) written = db.WriteDiskStamps(*diskStamps_);
  // A row that failed keeps its code on the connection through the COMMIT,
  // for the folder's error report.
  const bool committed = transaction.End();
  diskSeenAtWritten_ = written && committed && withMoment;
  if (written && committed && ownTicket && db.HasRowsAhead()) {
    for (const Record& record : records_) db.NoteImageCommitted(record.path, ticket_);
  }
  release();
  return written && committed;
}
