/*
 * Turns file events into writes to a SQLite table keyed by content hash, and answers look-ups by
 * checking the recorded path against the folder's live tree before reading from it. The core
 * thread copies what a statement needs into a job and posts it; the job takes batchMutex_ and runs
 * the statement inside the current batch. CommitIfNeeded decides when a batch ends, and
 * CommitLocked ends it and begins the next. Events of cloud folders take another path: they update
 * heldInCloud_ directly on the core thread and post no file job.
 */
#include "fs/storage/GlobalFileStorage.h"

#include <sqlite3.h>

#include <cstring>
#include <utility>

#include "api/Listener.h"
#include "core/CoreClock.h"
#include "core/ErrorInfo.h"
#include "core/Settings.h"
#include "core/SyncManager.h"
#include "core/SyncMessageThread.h"
#include "core/TransferSettings.h"
#include "fs/DiskIO.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/Worker.h"
#include "fs/jobs/LocalCopyReadJob.h"
#include "fs/storage/SQLiteRow.h"
#include "fs/storage/SQLiteStatement.h"
#include "fs/storage/SQLiteTransaction.h"
#include "logging/Log.h"
#include "transfer/BaseTransfer.h"
#include "util/FormatArgs.h"
#include "util/posix/SystemResources.h"

namespace {

// The hash is the primary key, so the table holds one row per content, however many folders
// contain it. WITHOUT ROWID stores the row in the key's own tree, which saves a second search per
// look-up.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS files(hash BLOB NOT NULL PRIMARY KEY, folder_id INTEGER, path "
    "TEXT NOT NULL) WITHOUT ROWID";
// Lets kRemoveFolder find a folder's rows without scanning the whole table, whose key is the hash.
constexpr const char* kCreateIndex = "CREATE INDEX IF NOT EXISTS folder_id_idx ON files(folder_id)";
// A hash that is already present has its folder and path replaced, so the last file added with a
// given content is the one a look-up finds.
constexpr const char* kAdd = "INSERT OR REPLACE INTO files(hash, folder_id, path) VALUES(?,?,?)";
constexpr const char* kRemoveOne = "DELETE FROM files WHERE hash=?";
constexpr const char* kRemoveFolder = "DELETE FROM files WHERE folder_id=?";
constexpr const char* kLookUp = "SELECT folder_id, path FROM files WHERE hash=?";

bool DeduplicationEnabled(const BaseTransfer* transfer) {
  return transfer->SettingsLevel().GetBool(TransferSettings::kFileDeduplication);
}

void CallNothingFound(const GlobalFileStorage::PieceCallback& callback) {
  // The callback's result is ignored here, as there is no next piece to ask for.
  callback(0, nullptr, ByteVector(), ErrorInfo());
}

}  // namespace

// A statement of the index on the disk I/O service thread; completion runs
// when the job goes, after its completion step on the core thread.
class GlobalFileStorage::StorageJob : public Worker::Job {
 public:
  StorageJob(std::function<void()> work, std::function<void()> completion,
             std::shared_ptr<GlobalFileStorage> owner)
      : work_(std::move(work)), completion_(std::move(completion)), owner_(std::move(owner)) {}
  ~StorageJob() override {
    // Running the completion from the destructor means it also runs for a job that is never
    // posted, as when QueueJob finds no disk I/O. OnSecondsTick relies on this to get its flag
    // reset.
    if (completion_) completion_();
  }
  bool Execute() override {
    work_();
    return true;
  }
  bool Complete() override { return true; }

 private:
  std::function<void()> work_;
  std::function<void()> completion_;
  // The work and completion lambdas capture a bare this; this pointer keeps the storage alive
  // until both have run.
  std::shared_ptr<GlobalFileStorage> owner_;
};

// Finds the folder and path of a hash on the service thread, then on the core
// thread turns them into a local copy to read, or the nothing-found call.
class GlobalFileStorage::LookupFileJob : public Worker::Job {
 public:
  LookupFileJob(const ByteVector& hash, uint64_t pieceSize, PieceCallback callback,
                SyncManager* manager, std::shared_ptr<GlobalFileStorage> owner)
      : pieceSize_(pieceSize),
        hash_(hash),
        callback_(std::move(callback)),
        manager_(manager),
        owner_(std::move(owner)) {}

  bool Execute() override {
    // The look-up uses the same connection as the write batch, so it waits for a commit in
    // progress and sees writes that are not committed yet.
    std::lock_guard<std::mutex> lock(owner_->batchMutex_);
    SQLite& db = owner_->db_;
    // Returning with path_ still empty is how this step reports a miss; Complete then makes the
    // nothing-found call. A hash without a row ends the same way.
    if (!db.IsOpen() || db.HasError()) return true;
    SQLiteStatement query(db, kLookUp);
    query.BindBlob(hash_);
    if (SQLiteRow row = query.Step()) row.GetInt64(folderId_).GetText(path_);
    return true;
  }

  bool Complete() override {
    SyncFilesController* controller = nullptr;
    const std::string local = path_.empty() ? std::string() : FindLocalCopy(controller);
    if (local.empty()) {
      CallNothingFound(callback_);
      return true;
    }
    // The copy's folder reads it: its storage, its digest, its disk pool.
    controller->QueueEntryJob(std::make_unique<ReadFilePieceJob>(
        local, static_cast<int64_t>(pieceSize_), std::move(callback_), controller));
    return true;
  }

 private:
  std::string FindLocalCopy(SyncFilesController*& found) const {
    // The row may be older than the folder's present state, or its folder may be gone, so the id
    // is resolved again among the current transfers.
    BaseTransfer* transfer =
        manager_ != nullptr ? manager_->GetTransferById(static_cast<uint64_t>(folderId_)) : nullptr;
    if (transfer == nullptr || transfer->filesController == nullptr) return std::string();
    SyncFilesController& controller = *transfer->filesController;
    const SyncFileEntry* entry = controller.FindEntry(path_);
    // The row is only a hint. The path must still have an entry, its file must be on disk, and its
    // hash must equal the requested one; a file edited since it was indexed fails the last test.
    if (entry == nullptr || !entry->ExistsOnDisk(false) || entry->GetHashVector() != hash_) {
      // Copies kept in a folder's archive have no entry; the archive's
      // folder name is not known here yet.
      LogDebug(LogCategory::kFiles,
               "GS: no entry of \"%s\" with that hash on disk; archived copies are not looked "
               "up yet",
               path_.c_str());
      return std::string();
    }
    // Set only on success, so Complete may use the controller whenever the returned path is not
    // empty.
    found = &controller;
    return entry->GetFullPath();
  }

  int64_t folderId_ = 0;
  uint64_t pieceSize_;
  std::string path_;
  ByteVector hash_;
  PieceCallback callback_;
  SyncManager* manager_;
  std::shared_ptr<GlobalFileStorage> owner_;
};

std::string GlobalFileStorage::GetDbPath() {
  return Settings::GetStoragePath() + "/storage.db";
}

GlobalFileStorage::GlobalFileStorage(SyncManager* manager, std::shared_ptr<DiskIO> diskIO)
    : manager_(manager), diskIO_(std::move(diskIO)), db_(GetDbPath()) {
  Listener<SyncCoreListener*>(this, "GlobalFileStorage").Register();
  Open();
}

void GlobalFileStorage::Open() {
  // Without a storage folder the index would land in the file system's root.
  if (Settings::GetStoragePath().empty()) {
    db_.SetResultCode(SQLITE_CANTOPEN);
    LogMessage(LogCategory::kDatabases, "GS: no storage folder, the index stays closed");
    return;
  }
  if (!db_.Open()) return;
  const TransferSettings& agent = TransferSettings::Global();
  std::string pragma;
  FormatString(pragma, "PRAGMA synchronous = %d",
               agent.GetInt(TransferSettings::kDbSynchronousMode));
  db_.Exec(pragma.c_str());
  const std::string journalMode = agent.GetString(TransferSettings::kDbJournalMode);
  if (SQLite::IsJournalModeName(journalMode)) {
    db_.Exec((std::string("PRAGMA journal_mode = ") + journalMode).c_str());
  }
  {
    // The inner block ends this transaction before the BEGIN below, because SQLite does not nest
    // transactions.
    SQLiteTransaction transaction(db_);
    db_.Exec(kCreateTable);
    db_.Exec(kCreateIndex);
  }
  // From here on a write batch is always open.
  db_.Exec("BEGIN");
}

GlobalFileStorage::~GlobalFileStorage() {
  {
    std::lock_guard<std::mutex> lock(batchMutex_);
    // SQLite rolls back a transaction that is still open when its connection closes, so without
    // this COMMIT the last batch would be lost.
    if (db_.IsOpen() && !db_.HasError()) db_.Exec("COMMIT");
  }
  LogMessage(LogCategory::kDatabases, "GS: shutdown");
  db_.Close();
  diskIO_.reset();
}

void GlobalFileStorage::QueueJob(std::function<void()> work, std::function<void()> completion) {
  // The job is built before the disk I/O is checked, so that with none its destructor still runs
  // the completion; the work itself is then skipped.
  auto job =
      std::make_unique<StorageJob>(std::move(work), std::move(completion), shared_from_this());
  if (diskIO_ == nullptr) return;
  diskIO_->Post(std::move(job));
}

void GlobalFileStorage::CommitLocked() {
  if (!db_.Exec("COMMIT")) {
    // SQLite keeps the primary code in the low 8 bits of an extended one, so the mask makes every
    // variant comparable: 266 (a read error) & 0xFF is 10, SQLITE_IOERR.
    if ((db_.GetResultCode() & 0xFF) == SQLITE_FULL && manager_ != nullptr) {
      // The drive statistics belong to the core thread.
      PostFunctionToMessageThread([] {
        SyncManager* manager = SyncManager::Instance();
        // Gone after the core thread stopped.
        SystemResources* resources = manager != nullptr ? manager->GetSystemResources() : nullptr;
        if (resources != nullptr) resources->RefreshDiskStats();
      });
    }
    // A failed COMMIT may leave its transaction open: roll it back, so that
    // the index starts a new batch instead of staying silent until restart.
    db_.ClearError();
    // sqlite3_get_autocommit returns 0 while a transaction is open. Asking first avoids a ROLLBACK
    // with nothing to roll back, which SQLite reports as an error.
    if (db_.IsOpen() && sqlite3_get_autocommit(db_.GetHandle()) == 0) db_.Exec("ROLLBACK");
    db_.ClearError();
  }
  db_.Exec("BEGIN");
  // The count restarts after a failed commit as well, since the writes it stood for were rolled
  // back with their batch.
  pendingWrites_ = 0;
  lastCommitTime_ = CachedMonotonicSeconds();
}

void GlobalFileStorage::CommitIfNeeded(bool periodic) {
  if (!db_.IsOpen() || db_.HasError()) return;
  // A write is counted before its statement runs. With 999 pending, the call raises the count to
  // 1000, commits the earlier writes and resets it to 0; the statement that follows goes into the
  // new batch.
  if (!periodic) ++pendingWrites_;
  // Strictly more than the limit: after a commit at second 100, second 109 is not stale and second
  // 110 is.
  const bool stale = CachedMonotonicSeconds() - lastCommitTime_ > kMaxBatchSeconds;
  const bool due = periodic
                       ? pendingWrites_ > kMaxBatchWrites - 1 || (pendingWrites_ != 0 && stale)
                       : pendingWrites_ > kMaxBatchWrites - 1 || (pendingWrites_ >= 1 && stale);
  if (due) CommitLocked();
}

void GlobalFileStorage::Flush() {
  std::lock_guard<std::mutex> lock(batchMutex_);
  if (!db_.IsOpen() || db_.HasError()) return;
  // Commits whatever the count or the age of the batch, unlike CommitIfNeeded.
  CommitLocked();
}

void GlobalFileStorage::Shutdown() {
  Listener<SyncCoreListener*>::Unregister(this);
  // With the pointer gone, later calls of QueueJob and LookupFile post nothing.
  diskIO_.reset();
}

bool GlobalFileStorage::IsSyncFolder(const BaseTransfer* transfer) {
  return transfer != nullptr && transfer->GetKind() == BaseTransfer::kSyncFolder;
}

bool GlobalFileStorage::IsCloudFolder(const BaseTransfer* transfer) {
  // A true result also guarantees that filesController is set, which callers rely on when they
  // read its shareId without a check of their own.
  if (transfer == nullptr || transfer->filesController == nullptr) return false;
  const FSBridgeImplBase* bridge = transfer->filesController->GetShare().bridge.get();
  return bridge != nullptr && bridge->IsCloud();
}

const SyncFileEntry* GlobalFileStorage::FindHeldCopy(const SyncFilesController& controller,
                                                     const SyncFileEntry& entry) {
  // Entries without a hash must not match one another as equal content.
  if (entry.IsHashEmpty()) return nullptr;
  const auto folder = heldInCloud_.find(controller.shareId);
  if (folder == heldInCloud_.end()) return nullptr;
  const auto held = folder->second.find(entry.GetHashVector());
  if (held == folder->second.end()) return nullptr;
  const SyncFileEntry* copy = controller.FindEntry(held->second);
  // The record names the very file being asked about. It may be accurate, so it is kept, but it is
  // no other copy to use.
  if (copy == &entry) return nullptr;
  // heldInCloud_ is not updated by every change in the tree, so the recorded path is checked for
  // type, presence, hash and size. Any mismatch drops the record, and the next call returns early.
  if (copy == nullptr || copy->GetType() != SyncFileEntry::kTypeFile ||
      !copy->ExistsOnDisk(false) || copy->GetHashVector() != entry.GetHashVector() ||
      copy->GetSize() != entry.GetSize()) {
    folder->second.erase(held);
    return nullptr;
  }
  return copy;
}

void GlobalFileStorage::ForgetHeldCopy(const ByteVector& shareId, const ByteVector& hash,
                                       const std::string& path) {
  const auto folder = heldInCloud_.find(shareId);
  if (folder == heldInCloud_.end()) return;
  const auto held = folder->second.find(hash);
  // Another file with the same content may have taken over the record since. If "b" replaced "a"
  // under one hash, dropping "a" must leave the record of "b" alone.
  if (held != folder->second.end() && held->second == path) folder->second.erase(held);
  if (folder->second.empty()) heldInCloud_.erase(folder);
}

bool GlobalFileStorage::EndWrite(const char* what) {
  if (!db_.HasError()) return true;
  // The statement is logged by the wrapper; the batch goes on without it.
  LogMessage(LogCategory::kDatabases, "GS: failed to %s - %s", what, db_.GetErrorText().c_str());
  db_.ClearError();
  return false;
}

void GlobalFileStorage::OnFileAdded(BaseTransfer* transfer, const std::string& path,
                                    const ByteVector& hash, uint64_t) {
  if (hash.empty() || transfer == nullptr) return;
  // Tested before the deduplication setting, so a cloud folder's copies are recorded whether or
  // not that setting is on.
  if (IsCloudFolder(transfer)) {
    heldInCloud_[transfer->filesController->shareId][hash] = path;
    return;
  }
  if (!DeduplicationEnabled(transfer)) return;
  const int64_t folderId = static_cast<int64_t>(transfer->transferId);
  QueueJob(
      [this, path, hash, folderId] {
        std::lock_guard<std::mutex> lock(batchMutex_);
        CommitIfNeeded(false);
        // Checked after CommitIfNeeded, since the commit and the BEGIN inside it can themselves
        // leave the connection in error.
        if (!db_.IsOpen() || db_.HasError()) return;
        // The binds follow the order of the placeholders in kAdd: hash, folder_id, path.
        SQLiteStatement(db_, kAdd).BindBlob(hash).BindInt64(folderId).BindText(path).StepAndReset();
        if (EndWrite("add a file")) {
          LogMessage(LogCategory::kDatabases, "GS: Added file \"%s\" with hash %B", path.c_str(),
                     &hash);
        }
      },
      nullptr);
}

void GlobalFileStorage::OnFileRemoved(BaseTransfer* transfer, const ByteVector& hash) {
  // A null transfer skips the setting check, and the removal goes ahead.
  if (hash.empty() || (transfer != nullptr && !DeduplicationEnabled(transfer))) return;
  QueueJob(
      [this, hash] {
        std::lock_guard<std::mutex> lock(batchMutex_);
        CommitIfNeeded(false);
        if (!db_.IsOpen() || db_.HasError()) return;
        SQLiteStatement(db_, kRemoveOne).BindBlob(hash).StepAndReset();
        if (EndWrite("remove a file")) {
          LogMessage(LogCategory::kDatabases, "GS: Removed file with hash %B", &hash);
        }
      },
      nullptr);
}

void GlobalFileStorage::OnTransferRemoved(BaseTransfer* transfer) {
  if (transfer == nullptr) return;
  // The key must be the one OnFileAdded used, which is the controller's shareId; the transfer's
  // own id stands in once the controller is gone.
  heldInCloud_.erase(transfer->filesController != nullptr ? transfer->filesController->shareId
                                                          : transfer->shareId);
  // Copied now, as the transfer may no longer exist when the job runs.
  const uint64_t folderId = transfer->transferId;
  QueueJob(
      [this, folderId] {
        std::lock_guard<std::mutex> lock(batchMutex_);
        if (!db_.IsOpen() || db_.HasError()) return;
        SQLiteStatement(db_, kRemoveFolder)
            .BindInt64(static_cast<int64_t>(folderId))
            .StepAndReset();
        if (EndWrite("remove a folder's records")) {
          LogMessage(LogCategory::kDatabases, "GS: Removed records with folder_id == %Lu",
                     folderId);
        }
      },
      nullptr);
}

void GlobalFileStorage::OnSecondsTick(time_t) {
  // At most one tick job is outstanding. If the service thread is busy for a minute, the ticks in
  // between are skipped instead of piling up behind it.
  if (tickJobQueued_) return;
  tickJobQueued_ = true;
  QueueJob(
      [this] {
        std::lock_guard<std::mutex> lock(batchMutex_);
        CommitIfNeeded(true);
      },
      [this] { tickJobQueued_ = false; });
}

void GlobalFileStorage::LookupFile(const ByteVector& hash, uint64_t pieceSize,
                                   PieceCallback callback) {
  auto job = std::make_unique<LookupFileJob>(hash, pieceSize, std::move(callback), manager_,
                                             shared_from_this());
  if (diskIO_ == nullptr) return;
  diskIO_->Post(std::move(job));
}

void GlobalFileStorage::AddEntry(const SyncFileEntry& entry, BaseTransfer* transfer) {
  // Folders, other non-file entries and files not on disk are left out, since a look-up could not
  // read pieces from them.
  if (entry.GetType() != SyncFileEntry::kTypeFile || !entry.ExistsOnDisk(false)) return;
  OnFileAdded(transfer, entry.GetRelativePath(), entry.GetHashVector(), entry.GetSize());
}

void GlobalFileStorage::DropEntryHash(const SyncFileEntry& entry, BaseTransfer* transfer) {
  if (IsCloudFolder(transfer)) {
    // The path goes along because cloud records are dropped only on a match of both hash and path.
    ForgetHeldCopy(transfer->filesController->shareId, entry.GetHashVector(),
                   entry.GetRelativePath());
    return;
  }
  OnFileRemoved(transfer, entry.GetHashVector());
}

void GlobalFileStorage::OnFileDownloadCompleted(const SyncFileEntry& entry, BaseTransfer* transfer,
                                                int) {
  AddEntry(entry, transfer);
}

void GlobalFileStorage::OnLocalFileAdded(const SyncFileEntry& entry, BaseTransfer* transfer) {
  if (IsSyncFolder(transfer)) AddEntry(entry, transfer);
}

void GlobalFileStorage::OnLocalFileUpdated(const SyncFileEntry& entry, BaseTransfer* transfer) {
  if (IsSyncFolder(transfer)) AddEntry(entry, transfer);
}

void GlobalFileStorage::OnFileMoved(const SyncFileEntry& entry, BaseTransfer* transfer) {
  if (IsSyncFolder(transfer)) AddEntry(entry, transfer);
}

void GlobalFileStorage::OnFileRenamed(const SyncFileEntry& entry, const SyncFileEntry& oldEntry,
                                      BaseTransfer* transfer) {
  if (!IsSyncFolder(transfer)) return;
  // The drop must come before the add. A rename usually keeps the content, so both entries share a
  // hash, and jobs run in posting order: a removal posted last would delete the row just written
  // for the new path.
  DropEntryHash(oldEntry, transfer);
  AddEntry(entry, transfer);
}

void GlobalFileStorage::OnRemoteFileDeleted(const SyncFileEntry& entry, BaseTransfer* transfer,
                                            const PeerID&) {
  if (IsSyncFolder(transfer)) DropEntryHash(entry, transfer);
}

void GlobalFileStorage::OnLocalFileDeleted(const SyncFileEntry& entry, BaseTransfer* transfer) {
  if (IsSyncFolder(transfer)) DropEntryHash(entry, transfer);
}

void GlobalFileStorage::OnFileDeletedNotSynced(const SyncFileEntry& entry, BaseTransfer* transfer) {
  if (IsSyncFolder(transfer)) DropEntryHash(entry, transfer);
}

void GlobalFileStorage::OnFileEntryChanged(const SyncFileEntry& entry, BaseTransfer* transfer) {
  // Only removes the record; the content is indexed again when one of the events that call
  // AddEntry arrives for it.
  DropEntryHash(entry, transfer);
}

void GlobalFileStorage::OnRemoteFileChanged(const SyncFileEntry& entry, const SyncFileEntry&,
                                            BaseTransfer* transfer, const PeerID&) {
  DropEntryHash(entry, transfer);
}
