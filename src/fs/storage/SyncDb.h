#pragma once

#include <time.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ErrorReporter.h"
#include "fs/storage/SQLite.h"
#include "fs/storage/SQLiteStatement.h"
#include "util/ByteVector.h"

class FolderKey;
class SyncFileEntry;
class TransferSettings;

// How a folder's files database is opened at start-up (the setting
// db_preload_on_startup_mode): read-write through SQLite's own VFS, or
// read-only through the agent's whole-file or read-ahead VFS.
enum DBPreloadOnStartupMode : int32_t {
  kDbPreloadNone = 0,
  kDbPreloadWholeFile = 1,
  kDbPreloadReadAhead = 2,
};

// A folder's database: the main file with its eight key/value tables and the
// table of deleted files, and the files file with the files table. Changes
// of the key/value tables wait in per-table sorted queues until a save
// commits them. A failure of either connection is the folder's database
// error (scope 4).
//
// Threads: the files controller keeps the use of each connection to one
// thread at a time (its own, its loader, its save jobs); the queues are any
// thread's, under queueMutex_.
class SyncDb : public ErrorReporter<4> {
 public:
  // The key/value tables, by id.
  enum KeyValueTable : uint32_t {
    kMeta = 0,
    kPartialMeta,
    kPeerId,
    kFSAcl,
    kFileId,
    kPieces,
    kConversionTable,
    kFSError,
    kKeyValueTableCount,
  };
  static const char* GetTableName(KeyValueTable table);

  // One pass over the rows of a query; Next gives each row, then an empty
  // one. Empty from the start when the database was in error.
  class RowIter {
   public:
    RowIter() = default;
    explicit RowIter(SQLiteStatement statement) : statement_(std::move(statement)) {}
    SQLiteRow Next() { return statement_.Step(); }

   private:
    SQLiteStatement statement_;
  };

  // The rows of a key/value table: Key and Value of the current row; at the
  // end both are empty (an empty stored value ends the pass as well).
  class KeyValueIter {
   public:
    KeyValueIter() = default;
    explicit KeyValueIter(SQLiteStatement statement);
    void Next();
    bool AtEnd() const { return value_.empty(); }
    const ByteVector& Key() const { return key_; }
    const ByteVector& Value() const { return value_; }

   private:
    SQLiteStatement statement_;
    ByteVector key_;
    ByteVector value_;
  };

  // A value of a queue read: its bytes, and whether the key was not queued
  // (then the value is empty and the database must be asked).
  struct QueuedValue {
    ByteVector value;
    bool notQueued = true;
  };

  // Opens nothing. key (may be null) gives the folder's tag in log lines.
  explicit SyncDb(std::string mainPath, std::shared_ptr<FolderKey> key = nullptr);
  ~SyncDb() override;
  SyncDb(const SyncDb&) = delete;
  SyncDb& operator=(const SyncDb&) = delete;

  // The files file's path: the main path without its ".db", then
  // ".files2.db".
  static std::string GetFilesDbPath(const std::string& mainPath);
  std::string GetFilesDbPath() const { return GetFilesDbPath(main_.GetName()); }
  const std::string& GetPath() const { return main_.GetName(); }
  SQLite& GetMainDb() { return main_; }
  // Held by every writer of the main connection through its transaction
  // (from its first ClearError to its COMMIT): the saves on the database's
  // drive and WriteFileNow's commit of the queued changes from a job's
  // thread. Recursive, for a write nested in a caller's transaction. Taken
  // before FilesLock when both are held.
  std::unique_lock<std::recursive_mutex> MainLock() {
    return std::unique_lock<std::recursive_mutex>(mainMutex_);
  }
  SQLite& GetFilesDb() { return *files_; }

  // ---- opening; settings may be null (the settings' defaults)

  // Opens both files in mode and creates the tables (none in the files file
  // of a preload mode); the result of CreateTables.
  bool Init(const std::shared_ptr<TransferSettings>& settings, DBPreloadOnStartupMode mode);
  bool OpenMainDb(const std::shared_ptr<TransferSettings>& settings, DBPreloadOnStartupMode mode);
  // In a preload mode the file is first checkpointed on a read-write
  // connection, so that the read-only one (immutable: no locks, no WAL) sees
  // every committed row; a failed checkpoint leaves the files connection in
  // error instead of reading without those rows.
  bool OpenFilesDb(const std::shared_ptr<TransferSettings>& settings, DBPreloadOnStartupMode mode);
  // True when the tables exist (a preload open: when both files opened).
  bool CreateTables(bool preload);
  void Close();
  // The caches of both connections given back (SQLite::ReleaseCacheMemory).
  void ReleaseCacheMemory();

  // ---- error state

  // The files connection's code when set, else the main one's; 0: no error.
  int32_t HasError() const;
  std::string GetErrorText() const;
  // Stores the handler and reports the current state to it at once.
  void SetErrorHandler(const std::weak_ptr<ErrorHandler>& handler) override;
  // Reports the state when it changed since the last report.
  void UpdateErrorState();

  // ---- the files table

  bool HasFilesTable();
  // statement: the caller's holder, prepared on first use and kept for every
  // row of one save.
  bool SaveFile(const SyncFileEntry& entry, SQLiteStatement& statement);
  bool WriteFile(std::string_view relativePath, const ByteVector& image,
                 SQLiteStatement& statement);
  // The moment before which every change on disk is in the stored entries,
  // kept beside them in the files file's table "files_state" (key
  // "disk_seen_at": seconds, 8 bytes, then nanoseconds, 4, little-endian),
  // so that one transaction writes both; a database written before the
  // table has none (nullopt), and neither has one in error.
  bool WriteDiskSeenAt(const timespec& when);
  std::optional<timespec> ReadDiskSeenAt();
  // The files' disk stamps as a whole save keeps them (DiskStampIndex::
  // ToSave), in the same table (key "disk_stamps": per entry its number and
  // its saved digest, 8 bytes each, little-endian), written in the
  // transaction of the save's last rows; every write replaces the last.
  // Read back in the order written; none where the table, the row or a
  // value of whole pairs is missing.
  using DiskStamp = std::pair<uint64_t, uint64_t>;
  bool WriteDiskStamps(const std::vector<DiskStamp>& stamps);
  std::vector<DiskStamp> ReadDiskStamps();
  // Rows (path, data) in path order.
  RowIter FileIter();

  // ---- rows written out of a save's order
  //
  // A save takes its rows' images on the core thread and commits them later
  // on the database's drive; a row written at once in between (WriteFileNow,
  // from another job's thread) must not be overwritten by the save's older
  // image, nor overwrite a newer one committed before it. So every image
  // carries a ticket taken on the core thread when the image is taken (later
  // images, higher tickets), held until its write is over; a path written
  // at once keeps the highest ticket of its images that are committed or on
  // their way, as long as an older one may still come, and an image older
  // than that is never written (its entry is modified again since, and the
  // next save writes it). Every writer of the files connection off the
  // loader holds FilesLock through its transaction.
  std::unique_lock<std::mutex> FilesLock() { return std::unique_lock<std::mutex>(filesMutex_); }
  uint64_t TakeImageTicket();
  // A ticket for an image of path to be written by WriteFileNow.
  uint64_t TakeImageTicket(std::string_view path);
  void ReleaseImageTicket(uint64_t ticket);
  // Under FilesLock: whether path's image of ticket may be written, and,
  // after a commit, that it was.
  bool IsImageCurrent(std::string_view path, uint64_t ticket) const;
  void NoteImageCommitted(std::string_view path, uint64_t ticket);
  bool HasRowsAhead() const;
  // One row in a transaction of its own, now, on the caller's thread (its
  // ticket from TakeImageTicket(path), released here), after the queued
  // key/value changes in a transaction of their own on the main connection:
  // the row may name what only they hold yet (a peer id or ACL new to the
  // folder), and a restart refuses a row naming what its tables lack. 0 when
  // it is committed or a newer image of the path is, else the failure's
  // errno (ENOSPC for a full disk, EIO when the library names none); the row
  // is not written when the changes could not be.
  int WriteFileNow(std::string_view relativePath, const ByteVector& image, uint64_t ticket);
  // Rows in page order, read from the file's pages (SyncDbDirectFileIter.h).
  class DirectFileIter;
  // Rows of "SELECT columns FROM table [ORDER BY order]" on db.
  RowIter QueryIter(SQLite& db, const char* columns, const char* table, const char* order);
  // Rows of a ready query, whatever the error state; none for an empty text.
  static RowIter QueryIter(SQLite& db, const std::string& sql);

  // ---- the key/value tables

  KeyValueIter LoadKeyValues(KeyValueTable table);
  // The queued value when queued (empty for a queued delete), else the
  // stored one; empty when neither or in error.
  ByteVector ReadKeyValue(KeyValueTable table, const ByteVector& key);
  ByteVector ReadMetaValue(const ByteVector& key) { return ReadKeyValue(kMeta, key); }
  QueuedValue GetQueuedKeyValue(KeyValueTable table, const ByteVector& key) const;
  QueuedValue GetQueuedMeta(const ByteVector& key) const { return GetQueuedKeyValue(kMeta, key); }
  // A later change of a key replaces the queued one; an empty value deletes.
  void QueueKeyValueChange(KeyValueTable table, const ByteVector& key, ByteVector&& value);
  void QueueKeyValue(KeyValueTable table, const ByteVector& key, const ByteVector& value);
  void QueueDelete(KeyValueTable table, const ByteVector& key);
  void QueueMetaDelete(const ByteVector& key) { QueueDelete(kMeta, key); }
  // Writes every queue in key order, inside the caller's transaction on the
  // main connection when there is one. False when a row failed; every change
  // taken is queued again unless the key was queued anew meanwhile, and the
  // same happens when the caller's COMMIT fails.
  bool CommitKeyValueChanges();
  bool WriteKeyValueNow(KeyValueTable table, const ByteVector& key, const ByteVector& value);
  void ClearTable(KeyValueTable table);

  // partial_meta values carry the ident of what they belong to; a read with
  // another non-empty ident gets nothing.
  void QueuePartialMeta(const ByteVector& key, std::string_view ident, const ByteVector& payload);
  bool WritePartialMetaNow(const ByteVector& key, std::string_view ident,
                           const ByteVector& payload);
  ByteVector ReadPartialMeta(const ByteVector& key, std::string_view ident);
  QueuedValue ReadQueuedPartialMeta(const ByteVector& key, std::string_view ident) const;

  // ---- the deleted-files table and deletion

  bool WriteDeletedFile(std::string_view originalPath, std::string_view path,
                        const ByteVector& hash, const ByteVector& record, int32_t revision,
                        SQLiteStatement& statement);
  bool DeleteDeletedFile(std::string_view path);
  // Rows (path, hash, data, original_path, revision) in hash order.
  RowIter DeletedFileIter();
  // The files (and their -wal and -shm) are deleted when this goes.
  void MarkForDeletion() { deleteOnDestruction_ = true; }

 private:
  // CommitKeyValueChanges in a transaction of its own under MainLock, now;
  // 0 or the failure's errno, as WriteFileNow's.
  int CommitKeyValueChangesNow();
  using Queue = std::map<std::string, ByteVector>;
  using Queues = std::array<Queue, kKeyValueTableCount>;

  bool OpenDB(SQLite& db, DBPreloadOnStartupMode mode);
  bool CheckpointFilesDb(const std::string& path);
  void ApplyPragmas(SQLite& db, const std::shared_ptr<TransferSettings>& settings, bool preload);
  bool CommitTable(KeyValueTable table, const Queue& queue);
  // Puts taken changes back where no newer change of their key is queued.
  void Requeue(Queues& taken);
  void OnMainTransactionEnd(bool committed);
  void ScheduleDelete(const std::string& path);
  void Report(SYNC_ERROR code, const std::string& text);
  const ByteVector* GetTag() const;

  std::shared_ptr<FolderKey> key_;
  SQLite main_;
  std::unique_ptr<SQLite> files_;
  bool deleteOnDestruction_ = false;
  mutable std::mutex queueMutex_;
  Queues queues_;
  // The main connection's writers (MainLock), the files connection's
  // (FilesLock), then the tickets below.
  std::recursive_mutex mainMutex_;
  std::mutex filesMutex_;
  mutable std::mutex ticketMutex_;
  uint64_t nextTicket_ = 1;
  std::multiset<uint64_t> liveTickets_;
  std::map<std::string, uint64_t, std::less<>> aheadRows_;
  // Changes a commit wrote inside a transaction that has not committed yet.
  Queues inFlight_;
  std::weak_ptr<ErrorHandler> handler_;
  SYNC_ERROR lastReported_ = SE_NO_ERROR;
};
