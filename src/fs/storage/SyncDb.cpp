/*
 * Stores one folder's state in two SQLite databases: the main one with the key/value and
 * deleted-file tables, and a second one beside it with a row per file. Key/value changes collect
 * in memory queues, are written by a commit, and wait in flight until the main transaction ends; a
 * rollback queues them again. File rows are written through a statement the caller keeps, or at
 * once with tickets that stop an older image from replacing a newer one. Failures stay as result
 * codes on the two connections, and most reads and writes refuse to run while either has one. Init
 * has to run first.
 */
#include "fs/storage/SyncDb.h"

#include <cerrno>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>

#include <sqlite3.h>

#include "core/FolderKey.h"
#include "core/SyncManager.h"
#include "core/SyncMessageThread.h"
#include "core/TransferSettings.h"
#include "core/Upgrade.h"
#include "fs/DiskIO.h"
#include "fs/SyncFileEntry.h"
#include "fs/storage/DeleteDBJob.h"
#include "fs/storage/SQLiteTransaction.h"
#include "fs/storage/SQLiteVFS.h"
#include "logging/Log.h"
#include "util/FormatArgs.h"
#include "util/LittleEndian.h"

namespace {

// The errno a caller is given for a failed write: ENOSPC for a full disk,
// else the system's error behind it, else EIO.
int FailureErrno(int resultCode, int systemError) {
  // Extended result codes keep the primary code in the low byte, so the mask catches any variant
  // of SQLITE_FULL (13). SQLITE_IOERR_WRITE, 778, gives 10 and goes on to the system error.
  if ((resultCode & 0xFF) == SQLITE_FULL) return ENOSPC;
  return systemError != 0 ? systemError : EIO;
}

// Indexed by KeyValueTable, so the order has to match that enum. The names are formatted into SQL
// text because SQLite cannot bind a table name; the range checks on the index come before each
// such use.
constexpr const char* kTableNames[SyncDb::kKeyValueTableCount] = {
    "meta",    "partial_meta", "peer_id",          "fs_acl",
    "file_id", "pieces",       "conversion_table", "fs_error"};

// WITHOUT ROWID stores the rows in the primary key's own tree, so FileIter's ORDER BY path follows
// the storage order and needs no sort.
constexpr const char* kFilesTable =
    "CREATE TABLE IF NOT EXISTS files(path BLOB NOT NULL PRIMARY KEY, data BLOB NOT NULL) "
    "WITHOUT ROWID";

// Facts about the stored entries as a whole, written in the transactions of
// their rows. The page reader lists only the files table, so its rows are
// never taken for entries.
constexpr const char* kFilesStateTable =
    "CREATE TABLE IF NOT EXISTS files_state(key BLOB NOT NULL PRIMARY KEY, value BLOB NOT NULL) "
    "WITHOUT ROWID";
constexpr std::string_view kDiskSeenAtKey = "disk_seen_at";
// 8 bytes of seconds and 4 of nanoseconds; a stored value of another size is not read.
constexpr size_t kDiskSeenAtSize = 12;
constexpr std::string_view kDiskStampsKey = "disk_stamps";
// Two 64-bit numbers for each stamp.
constexpr size_t kDiskStampSize = 16;

// The marker of an ident-wrapped value, then the ident's length (4 bytes,
// little-endian), the ident and the payload.
constexpr uint8_t kIdentMarker[8] = {0x3F, 0xBE, 0x93, 0x68, 0x55, 0xBB, 0xAE, 0xFF};
// The 8 marker bytes and the 4 length bytes.
constexpr size_t kIdentHeaderSize = 12;

// The size is passed along, so a key with zero bytes inside is kept whole.
std::string KeyOf(const ByteVector& key) {
  return std::string(reinterpret_cast<const char*>(key.data()), key.size());
}

// A 5-byte ident with a 10-byte payload gives 12 + 5 + 10 = 27 bytes, the length stored as 05 00
// 00 00. The header makes the result non-empty in every case, so a wrapped value in the queue
// cannot be taken for a deletion.
ByteVector Wrap(std::string_view ident, const ByteVector& payload) {
  ByteVector value;
  value.reserve(kIdentHeaderSize + ident.size() + payload.size());
  value.insert(value.end(), kIdentMarker, kIdentMarker + sizeof(kIdentMarker));
  const auto length = static_cast<uint32_t>(ident.size());
  for (int shift = 0; shift < 32; shift += 8)
    value.push_back(static_cast<uint8_t>(length >> shift));
  value.insert(value.end(), ident.begin(), ident.end());
  value.insert(value.end(), payload.begin(), payload.end());
  return value;
}

}  // namespace

const char* SyncDb::GetTableName(KeyValueTable table) {
  return table < kKeyValueTableCount ? kTableNames[table] : "";
}

// "ab.db" gives "ab.files2.db"; a path without the suffix is kept whole before the new ending is
// added.
std::string SyncDb::GetFilesDbPath(const std::string& mainPath) {
  // Only the suffix: "ab.db" and "abd.db" must not share a files file.
  constexpr std::string_view kSuffix = ".db";
  std::string stem = mainPath;
  if (stem.size() >= kSuffix.size() &&
      stem.compare(stem.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
    stem.resize(stem.size() - kSuffix.size());
  }
  return stem + ".files2.db";
}

SyncDb::SyncDb(std::string mainPath, std::shared_ptr<FolderKey> key)
    : key_(std::move(key)), main_(std::move(mainPath)) {
  // Created here but not opened, because HasError, Close and the destructor use files_ without a
  // null test, even when Init was not called.
  files_ = std::make_unique<SQLite>(GetFilesDbPath());
  // The handler holds a bare this, which is sound because main_ is a member and does not outlive
  // the object. It is what returns rolled-back key/value changes to the queues.
  main_.SetTransactionEndHandler([this](bool committed) { OnMainTransactionEnd(committed); });
}

SyncDb::~SyncDb() {
  // Both connections are closed before a deletion is scheduled, since the job may run on another
  // thread as soon as it is queued.
  Close();
  if (!deleteOnDestruction_) return;
  ScheduleDelete(main_.GetName());
  ScheduleDelete(files_->GetName());
}

const ByteVector* SyncDb::GetTag() const {
  // The result is a valid pointer even without a key, so log calls can pass it on untested.
  static const ByteVector kNoTag;
  return key_ != nullptr ? &key_->GetLogTag() : &kNoTag;
}

// ---- opening

bool SyncDb::Init(const std::shared_ptr<TransferSettings>& settings, DBPreloadOnStartupMode mode) {
  // The results of the two opens are not tested here. Their codes stay on the connections, and
  // CreateTables returns false when the files database is not open or a table could not be made.
  OpenMainDb(settings, mode);
  OpenFilesDb(settings, mode);
  return CreateTables(mode != kDbPreloadNone);
}

bool SyncDb::OpenMainDb(const std::shared_ptr<TransferSettings>& settings,
                        DBPreloadOnStartupMode mode) {
  const bool opened = main_.Open();
  ApplyPragmas(main_, settings, mode != kDbPreloadNone);
  return opened && !main_.HasError();
}

bool SyncDb::OpenFilesDb(const std::shared_ptr<TransferSettings>& settings,
                         DBPreloadOnStartupMode mode) {
  // Each call replaces the connection object, which is how a read-only preload connection gives
  // way to a read-write one. Statements and iterators made on the old object must be gone by then.
  files_ = std::make_unique<SQLite>(GetFilesDbPath());
  // This has to precede the open: an immutable connection ignores the -wal, so rows still in it
  // would be missing from the load.
  if (mode != kDbPreloadNone && !CheckpointFilesDb(files_->GetName())) return false;
  const bool opened = OpenDB(*files_, mode);
  ApplyPragmas(*files_, settings, mode != kDbPreloadNone);
  // What an unclean stop left in the -wal joins the file before the load.
  if (mode == kDbPreloadNone) files_->Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  files_->RegisterDbData();
  return opened && !files_->HasError();
}

bool SyncDb::CheckpointFilesDb(const std::string& path) {
  // A short-lived read-write connection does the work, as the preload connection cannot write.
  // TRUNCATE copies the -wal into the database and cuts it to zero bytes.
  SQLite writer(path);
  if (writer.Open()) writer.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!writer.HasError()) return true;
  // The writer is local to this call, so its code is copied to files_, where HasError looks for
  // it.
  files_->SetResultCode(writer.GetResultCode());
  return false;
}

bool SyncDb::OpenDB(SQLite& db, DBPreloadOnStartupMode mode) {
  if (mode == kDbPreloadNone) return db.Open();
  // Shared by all SyncDb objects of the process, so a failed registration is logged once, with the
  // tag of the folder that came first. It is not returned from here: SQLite refuses an open that
  // names an unregistered VFS, and the caller sees that failure.
  static std::once_flag registered;
  std::call_once(registered, [this] {
    const int result = SQLiteVFS::InitOnce();
    // 256: registered for the life of the process.
    if (result != SQLITE_OK && result != SQLITE_OK_LOAD_PERMANENTLY) {
      LogMessage(LogCategory::kDatabases, "SyncDB[%R]: SQLiteVFS::Init failed - %d", GetTag(),
                 result);
    }
  });
  // immutable: no locks, no -wal, no shared memory, which the preload VFSes
  // do not offer; the checkpoint before made the file whole.
  // No connection mutex: a preload connection serves the start-up load and
  // one thread at a time (the loading thread opens it and makes the first
  // step, the load's reader thread reads it between its start and its join,
  // the loading thread closes it), and in serialized mode every step and
  // every column read would take the mutex again: over a tenth of the
  // reader's time. The read-write connection that replaces it keeps one.
  return db.OpenV2(
      SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
      mode == kDbPreloadWholeFile ? SQLiteVFS::kWholeFileName : SQLiteVFS::kReadAheadName,
      "immutable=1");
}

void SyncDb::ApplyPragmas(SQLite& db, const std::shared_ptr<TransferSettings>& settings,
                          bool preload) {
  // A preload turns syncing off (0) and leaves the journal mode as the database has it.
  if (preload) {
    db.Exec("PRAGMA synchronous = 0");
    return;
  }
  // Without settings the values are 2, SQLite's FULL, and WAL.
  const int32_t synchronous =
      settings != nullptr ? settings->GetInt(TransferSettings::kDbSynchronousMode) : 2;
  const std::string journal =
      settings != nullptr ? settings->GetString(TransferSettings::kDbJournalMode) : "WAL";
  std::string sql;
  FormatString(sql, "PRAGMA synchronous = %d", synchronous);
  db.Exec(sql);
  // Only a known name reaches the statement.
  if (SQLite::IsJournalModeName(journal)) db.Exec("PRAGMA journal_mode = " + journal);
}

bool SyncDb::CreateTables(bool preload) {
  bool mainCreated = false;
  {
    // All changes to the main database share this transaction, and the inner block ends it before
    // the files database is touched.
    SQLiteTransaction transaction(main_);
    // Tested before the loop below, which creates peer_id: after it, a database with the old
    // layout could no longer be told from a new one.
    if (main_.TableExists("meta") && !main_.TableExists("peer_id")) {
      Upgrade::UpgradeMetaTables(main_);
      // A failed rename is logged; the tables below are made all the same.
      main_.ClearError();
    }
    // The first failure is kept: a later table test that succeeds would set
    // the connection's code back to 0.
    int failure = 0;
    const auto keep = [this, &failure] {
      if (failure == 0) failure = main_.GetResultCode();
    };
    for (const char* table : kTableNames) {
      std::string sql;
      FormatString(
          sql, "CREATE TABLE IF NOT EXISTS %s(key BLOB NOT NULL PRIMARY KEY, value BLOB NOT NULL)",
          table);
      main_.Exec(sql);
      keep();
    }
    // One of three cases applies: the oldest table is converted, a deleted_files2 table already
    // there is brought up to date, or a new database gets the table and its index.
    if (main_.TableExists("deleted_files")) {
      Upgrade::UpgradeDeletedFiles(main_);
    } else if (main_.TableExists("deleted_files2")) {
      Upgrade::UpgradeDeletedFiles2(main_);
    } else {
      main_.Exec(Upgrade::kDeletedFiles2Table);
      main_.Exec(Upgrade::kOriginalPathIndex);
    }
    keep();
    mainCreated = transaction.End() && failure == 0 && !main_.HasError();
    // Later statements or the COMMIT may have set the code back to 0; the first failure is put
    // back so that HasError reports it.
    if (failure != 0 && !main_.HasError()) main_.SetResultCode(failure);
  }
  if (!files_->IsOpen()) return false;
  // The preload connection is read-only, so the tables of the files database are made only by a
  // call with preload off.
  if (preload) return mainCreated && !files_->HasError();
  const bool files = files_->Exec(kFilesTable);
  // The Exec stands first in the chain so that it runs even when the files table failed; files
  // keeps that first result.
  return files_->Exec(kFilesStateTable) && files && mainCreated;
}

void SyncDb::Close() {
  main_.Close();
  files_->Close();
}

void SyncDb::ReleaseCacheMemory() {
  main_.ReleaseCacheMemory();
  files_->ReleaseCacheMemory();
}

// ---- error state

int32_t SyncDb::HasError() const {
  // The files database comes first, and GetErrorText uses the same order, so code and text belong
  // to the same connection.
  if (files_->HasError()) return files_->GetResultCode();
  return main_.GetResultCode();
}

std::string SyncDb::GetErrorText() const {
  return files_->HasError() ? files_->GetErrorText() : main_.GetErrorText();
}

void SyncDb::Report(SYNC_ERROR code, const std::string& text) {
  // Remembered for UpdateErrorState, which reports only a change against it.
  lastReported_ = code;
  ErrorReporterMixin::ReportErrorAsync(handler_, GetOwnScope(), code, text);
}

void SyncDb::SetErrorHandler(const std::weak_ptr<ErrorHandler>& handler) {
  ErrorReporter<4>::SetErrorHandler(handler);
  handler_ = handler;
  // Reported even without an error, so that a new handler starts from the present state.
  Report(HasError() != 0 ? SE_FS_DATABASE_ERROR : SE_NO_ERROR, GetErrorText());
}

void SyncDb::UpdateErrorState() {
  const SYNC_ERROR code = HasError() != 0 ? SE_FS_DATABASE_ERROR : SE_NO_ERROR;
  // Only the step between error and no error is reported. A result code going from 10 to 13 maps
  // to SE_FS_DATABASE_ERROR both times and sends nothing.
  if (code != lastReported_) Report(code, GetErrorText());
}

// ---- the files table

bool SyncDb::HasFilesTable() {
  return files_->TableExists("files");
}

bool SyncDb::SaveFile(const SyncFileEntry& entry, SQLiteStatement& statement) {
  // A failure on either connection stops saves until it is cleared.
  if (HasError() != 0) return false;
  ByteVector image;
  SyncFileEntry::SerializeForDb(entry, image);
  return WriteFile(entry.GetRelativePath(), image, statement);
}

bool SyncDb::WriteFile(std::string_view relativePath, const ByteVector& image,
                       SQLiteStatement& statement) {
  // The caller owns the statement and passes it again for the next row, so a batch prepares the
  // SQL once. It is bound to the present files_ and must not be kept across a reopen.
  if (!statement.IsPrepared()) {
    statement = SQLiteStatement(*files_, "INSERT OR REPLACE INTO files(path, data) VALUES(?,?)");
  }
  statement.BindBlob(relativePath.data(), relativePath.size()).BindBlob(image).StepAndReset();
  return !files_->HasError();
}

uint64_t SyncDb::TakeImageTicket() {
  // Tickets only grow, so of two images the one with the lower ticket is older. Each one has to be
  // released, or the entries of aheadRows_ newer than it stay.
  const std::lock_guard<std::mutex> lock(ticketMutex_);
  const uint64_t ticket = nextTicket_++;
  liveTickets_.insert(ticket);
  return ticket;
}

// Besides taking a ticket, this marks the path as having a row written ahead of the ordinary
// saves, so that images with lower tickets are turned away by IsImageCurrent.
uint64_t SyncDb::TakeImageTicket(std::string_view path) {
  const std::lock_guard<std::mutex> lock(ticketMutex_);
  const uint64_t ticket = nextTicket_++;
  liveTickets_.insert(ticket);
  // The newest ticket: every image of the path taken before it is older.
  aheadRows_.insert_or_assign(std::string(path), ticket);
  return ticket;
}

void SyncDb::ReleaseImageTicket(uint64_t ticket) {
  const std::lock_guard<std::mutex> lock(ticketMutex_);
  const auto live = liveTickets_.find(ticket);
  if (live != liveTickets_.end()) liveTickets_.erase(live);
  // A path's ticket guards against older images only while one may come.
  const uint64_t oldest = liveTickets_.empty() ? UINT64_MAX : *liveTickets_.begin();
  // With live tickets 5 and 7 and a path noted at 6, the path stays, as image 5 may still come.
  // Once 5 is released the oldest is 7, and the entry goes. With no live ticket the bound is
  // UINT64_MAX and the map is emptied.
  for (auto it = aheadRows_.begin(); it != aheadRows_.end();) {
    it = it->second < oldest ? aheadRows_.erase(it) : std::next(it);
  }
}

bool SyncDb::IsImageCurrent(std::string_view path, uint64_t ticket) const {
  const std::lock_guard<std::mutex> lock(ticketMutex_);
  if (aheadRows_.empty()) return true;
  const auto it = aheadRows_.find(path);
  // For a path noted at 9, image 8 is stale while 9 and 10 pass. Equality must pass, or the write
  // that took ticket 9 would refuse itself.
  return it == aheadRows_.end() || it->second <= ticket;
}

void SyncDb::NoteImageCommitted(std::string_view path, uint64_t ticket) {
  const std::lock_guard<std::mutex> lock(ticketMutex_);
  if (aheadRows_.empty()) return;
  const auto it = aheadRows_.find(path);
  // Only raises a ticket already noted. A path that is not in the map needs no guard and is not
  // added.
  if (it != aheadRows_.end() && it->second < ticket) it->second = ticket;
}

bool SyncDb::HasRowsAhead() const {
  const std::lock_guard<std::mutex> lock(ticketMutex_);
  // While this is false, IsImageCurrent accepts every image.
  return !aheadRows_.empty();
}

// Returns 0 or an errno. A stale image is skipped and counts as success, since a newer one has
// been promised for the path.
int SyncDb::WriteFileNow(std::string_view relativePath, const ByteVector& image, uint64_t ticket) {
  int failure = 0;
  {
    // The main lock is taken before the files lock; code that needs both must keep this order or
    // risk a deadlock. The main mutex is recursive because CommitKeyValueChangesNow locks it again
    // on this thread.
    const std::unique_lock<std::recursive_mutex> main = MainLock();
    const std::unique_lock<std::mutex> files = FilesLock();
    const bool current = IsImageCurrent(relativePath, ticket);
    if (files_ == nullptr || !files_->IsOpen()) {
      failure = EIO;
    } else if (current) {
      // A write is a new attempt, as a save's is.
      files_->ClearError();
      // First what the row may name: a download from a peer new to the
      // folder adds its id, queued for the periodic save alone.
      failure = CommitKeyValueChangesNow();
    }
    if (failure == 0 && current) {
      SQLiteTransaction transaction(*files_);
      bool written = transaction.HasBegun();
      if (written) {
        SQLiteStatement statement;
        written = WriteFile(relativePath, image, statement);
      }
      // The row's own failure names the cause (on a full disk the library
      // may have ended the transaction, and the COMMIT fails otherwise);
      // the connection keeps a code for the folder's error report.
      const int rowCode = files_->GetResultCode();
      // Read before the transaction ends, as its COMMIT or ROLLBACK may replace the system error.
      const int rowSystem = sqlite3_system_errno(files_->GetHandle());
      const bool committed = transaction.End();
      if (written && committed) {
        NoteImageCommitted(relativePath, ticket);
      } else {
        // Ending the transaction may have changed the code, so the row's own is put back before
        // the errno is derived from it.
        if (!written) files_->SetResultCode(rowCode);
        failure = FailureErrno(files_->GetResultCode(),
                               written ? sqlite3_system_errno(files_->GetHandle()) : rowSystem);
      }
    }
  }
  // Released on success, skip and failure alike, so the caller must not release it again. The two
  // database locks are already dropped here.
  ReleaseImageTicket(ticket);
  return failure;
}

bool SyncDb::WriteDiskSeenAt(const timespec& when) {
  if (HasError() != 0) return false;
  ByteVector value;
  value.reserve(kDiskSeenAtSize);
  const auto seconds = static_cast<uint64_t>(when.tv_sec);
  const auto nanoseconds = static_cast<uint32_t>(when.tv_nsec);
  // Little-endian by shifts, whatever the machine's byte order: 258 seconds is stored as 02 01 and
  // six zero bytes.
  for (int shift = 0; shift < 64; shift += 8) {
    value.push_back(static_cast<uint8_t>(seconds >> shift));
  }
  for (int shift = 0; shift < 32; shift += 8) {
    value.push_back(static_cast<uint8_t>(nanoseconds >> shift));
  }
  SQLiteStatement(*files_, "INSERT OR REPLACE INTO files_state(key, value) VALUES(?,?)")
      .BindBlob(kDiskSeenAtKey.data(), kDiskSeenAtKey.size())
      .BindBlob(value)
      .StepAndReset();
  return !files_->HasError();
}

std::optional<timespec> SyncDb::ReadDiskSeenAt() {
  // Asked first: a query of a missing table would put the connection in
  // error.
  if (HasError() != 0 || !files_->TableExists("files_state")) return std::nullopt;
  ByteVector value;
  SQLiteStatement(*files_, "SELECT value FROM files_state WHERE key=?")
      .BindBlob(kDiskSeenAtKey.data(), kDiskSeenAtKey.size())
      .Step()
      .GetBlob(value);
  // A missing row leaves the value empty and ends here too.
  if (value.size() != kDiskSeenAtSize) return std::nullopt;
  uint64_t seconds = 0;
  uint32_t nanoseconds = 0;
  // Runs from the highest byte down: 02 01 00 ... gives 1 * 256 + 2 = 258.
  for (int i = 7; i >= 0; --i) seconds = (seconds << 8) | value[static_cast<size_t>(i)];
  for (int i = 11; i >= 8; --i) nanoseconds = (nanoseconds << 8) | value[static_cast<size_t>(i)];
  // A timespec holds less than one second of nanoseconds; a larger number is treated as no value.
  if (nanoseconds >= 1000000000u) return std::nullopt;
  timespec when{};
  when.tv_sec = static_cast<time_t>(seconds);
  when.tv_nsec = static_cast<long>(nanoseconds);
  return when;
}

bool SyncDb::WriteDiskStamps(const std::vector<DiskStamp>& stamps) {
  if (HasError() != 0) return false;
  ByteVector value;
  // Sized in advance because the loop writes through a raw pointer: three stamps take 48 bytes.
  value.resize(stamps.size() * kDiskStampSize);
  uint8_t* out = value.data();
  for (const DiskStamp& stamp : stamps) {
    StoreLittleEndian64(out, stamp.first);
    StoreLittleEndian64(out + 8, stamp.second);
    out += kDiskStampSize;
  }
  SQLiteStatement(*files_, "INSERT OR REPLACE INTO files_state(key, value) VALUES(?,?)")
      .BindBlob(kDiskStampsKey.data(), kDiskStampsKey.size())
      .BindBlob(value)
      .StepAndReset();
  return !files_->HasError();
}

std::vector<SyncDb::DiskStamp> SyncDb::ReadDiskStamps() {
  std::vector<DiskStamp> stamps;
  if (HasError() != 0 || !files_->TableExists("files_state")) return stamps;
  ByteVector value;
  SQLiteStatement(*files_, "SELECT value FROM files_state WHERE key=?")
      .BindBlob(kDiskStampsKey.data(), kDiskStampsKey.size())
      .Step()
      .GetBlob(value);
  // A value cut short is dropped whole: 40 bytes leave a remainder of 8 and give an empty list. A
  // missing row has size 0 and gives an empty list as well.
  if (value.size() % kDiskStampSize != 0) return stamps;
  stamps.reserve(value.size() / kDiskStampSize);
  for (size_t at = 0; at < value.size(); at += kDiskStampSize) {
    stamps.emplace_back(LoadLittleEndian64(value.data() + at),
                        LoadLittleEndian64(value.data() + at + 8));
  }
  return stamps;
}

SyncDb::RowIter SyncDb::FileIter() {
  return QueryIter(*files_, "path, data", "files", "path");
}

SyncDb::RowIter SyncDb::QueryIter(SQLite& db, const char* columns, const char* table,
                                  const char* order) {
  // An empty iterator stands both for an error and for a table without rows; HasError tells them
  // apart. Columns, table and order go into the SQL unescaped, so they must be fixed names.
  if (HasError() != 0) return RowIter();
  std::string sql;
  if (order != nullptr && *order != '\0') {
    FormatString(sql, "SELECT %s FROM %s ORDER BY %s", columns, table, order);
  } else {
    FormatString(sql, "SELECT %s FROM %s", columns, table);
  }
  return RowIter(SQLiteStatement(db, sql));
}

SyncDb::RowIter SyncDb::QueryIter(SQLite& db, const std::string& sql) {
  if (sql.empty()) return RowIter();
  return RowIter(SQLiteStatement(db, sql));
}

// ---- the key/value tables

SyncDb::KeyValueIter::KeyValueIter(SQLiteStatement statement) : statement_(std::move(statement)) {
  // Steps at once, so a new iterator already stands on the first row, if there is one.
  Next();
}

void SyncDb::KeyValueIter::Next() {
  // Cleared first, so that nothing of the previous row is left after the last one. The two GetBlob
  // calls follow the column order of the SELECT.
  key_.clear();
  value_.clear();
  statement_.Step().GetBlob(key_).GetBlob(value_);
}

SyncDb::KeyValueIter SyncDb::LoadKeyValues(KeyValueTable table) {
  // Reads the table alone; changes still queued are not in the result.
  if (HasError() != 0 || table >= kKeyValueTableCount) return KeyValueIter();
  std::string sql;
  FormatString(sql, "SELECT key, value FROM %s", kTableNames[table]);
  return KeyValueIter(SQLiteStatement(main_, sql));
}

ByteVector SyncDb::ReadKeyValue(KeyValueTable table, const ByteVector& key) {
  // The queue is asked first because it is newer than the table. A queued deletion returns an
  // empty value, the same as a missing key.
  QueuedValue queued = GetQueuedKeyValue(table, key);
  if (!queued.notQueued) return std::move(queued.value);
  ByteVector value;
  if (HasError() != 0 || table >= kKeyValueTableCount) return value;
  std::string sql;
  FormatString(sql, "SELECT value FROM %s WHERE key=?", kTableNames[table]);
  SQLiteStatement(main_, sql).BindBlob(key).Step().GetBlob(value);
  return value;
}

SyncDb::QueuedValue SyncDb::GetQueuedKeyValue(KeyValueTable table, const ByteVector& key) const {
  QueuedValue result;
  if (table >= kKeyValueTableCount) return result;
  std::lock_guard<std::mutex> lock(queueMutex_);
  const Queue& queue = queues_[table];
  const auto found = queue.find(KeyOf(key));
  if (found != queue.end()) {
    // Copied, as the queue may change once the lock is gone. An empty value with notQueued false
    // means a queued deletion.
    result.value = found->second;
    result.notQueued = false;
  }
  return result;
}

void SyncDb::QueueKeyValueChange(KeyValueTable table, const ByteVector& key, ByteVector&& value) {
  if (table >= kKeyValueTableCount) return;
  std::lock_guard<std::mutex> lock(queueMutex_);
  // The queue holds one change per key and the latest wins: a value set and then deleted before a
  // commit becomes a single DELETE.
  queues_[table].insert_or_assign(KeyOf(key), std::move(value));
}

void SyncDb::QueueKeyValue(KeyValueTable table, const ByteVector& key, const ByteVector& value) {
  QueueKeyValueChange(table, key, ByteVector(value));
}

void SyncDb::QueueDelete(KeyValueTable table, const ByteVector& key) {
  // An empty value is the mark of a deletion, so QueueKeyValue with an empty value deletes too.
  QueueKeyValueChange(table, key, ByteVector());
}

bool SyncDb::CommitTable(KeyValueTable table, const Queue& queue) {
  std::string insertSql;
  std::string deleteSql;
  FormatString(insertSql, "INSERT OR REPLACE INTO %s(key,value) VALUES(?,?)", kTableNames[table]);
  FormatString(deleteSql, "DELETE FROM %s WHERE key=?", kTableNames[table]);
  int failure = 0;
  {
    SQLiteStatement insert(main_, insertSql);
    SQLiteStatement remove(main_, deleteSql);
    for (const auto& [key, value] : queue) {
      if (value.empty()) {
        remove.BindBlob(key.data(), key.size()).StepAndReset();
      } else {
        insert.BindBlob(key.data(), key.size()).BindBlob(value).StepAndReset();
      }
      // One failed row fails the commit: rows after it may succeed and set
      // the connection's code back to 0.
      if (main_.HasError()) {
        failure = main_.GetResultCode();
        break;
      }
    }
  }
  if (failure == 0) return !main_.HasError();
  main_.SetResultCode(failure);
  return false;
}

bool SyncDb::CommitKeyValueChanges() {
  if (HasError() != 0) return false;
  Queues taken;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    bool any = false;
    for (const Queue& queue : queues_) any = any || !queue.empty();
    if (!any) return true;
    // Swapped out under the lock and written without it, so other threads can go on queueing
    // during the disk work.
    taken.swap(queues_);
  }
  bool written = true;
  for (uint32_t table = 0; table < kKeyValueTableCount && written; ++table) {
    if (taken[table].empty()) continue;
    written = CommitTable(static_cast<KeyValueTable>(table), taken[table]);
  }
  if (!written) {
    // Everything taken goes back, including tables already written. Writing those again does no
    // harm, since replacing or deleting the same key twice ends in the same state.
    Requeue(taken);
    return false;
  }
  // Outside a transaction each statement has committed by itself, and nothing needs to be kept.
  if (main_.IsInTransaction()) {
    // Kept until the caller's COMMIT tells whether they reached the file.
    std::lock_guard<std::mutex> lock(queueMutex_);
    for (uint32_t table = 0; table < kKeyValueTableCount; ++table) {
      for (auto& [key, value] : taken[table]) {
        inFlight_[table].insert_or_assign(key, std::move(value));
      }
    }
  }
  return true;
}

int SyncDb::CommitKeyValueChangesNow() {
  const std::unique_lock<std::recursive_mutex> lock = MainLock();
  {
    // With nothing queued, no transaction is opened and the connection's error state is left
    // alone.
    std::lock_guard<std::mutex> queued(queueMutex_);
    bool any = false;
    for (const Queue& queue : queues_) any = any || !queue.empty();
    if (!any) return 0;
  }
  if (!main_.IsOpen()) return EIO;
  // A new attempt, as a save's is.
  main_.ClearError();
  SQLiteTransaction transaction(main_);
  const bool written = transaction.HasBegun() && CommitKeyValueChanges();
  // Taken before End for the same reason as in WriteFileNow: the COMMIT or ROLLBACK may replace
  // it.
  const int rowSystem = sqlite3_system_errno(main_.GetHandle());
  // A change that failed keeps its code on the connection through the
  // COMMIT, and every change not committed is queued again.
  const bool committed = transaction.End();
  if (written && committed) return 0;
  return FailureErrno(main_.GetResultCode(),
                      written ? sqlite3_system_errno(main_.GetHandle()) : rowSystem);
}

void SyncDb::Requeue(Queues& taken) {
  std::lock_guard<std::mutex> lock(queueMutex_);
  for (uint32_t table = 0; table < kKeyValueTableCount; ++table) {
    // insert keeps a change queued while the commit ran: it is newer.
    queues_[table].merge(taken[table]);
    // Drops what merge left behind, the older changes whose keys were queued again meanwhile.
    taken[table].clear();
  }
}

void SyncDb::OnMainTransactionEnd(bool committed) {
  Queues done;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    // Swapped out in a block of its own because Requeue locks the same non-recursive mutex. After
    // a commit the changes are simply dropped.
    done.swap(inFlight_);
  }
  if (!committed) Requeue(done);
}

bool SyncDb::WriteKeyValueNow(KeyValueTable table, const ByteVector& key, const ByteVector& value) {
  const std::unique_lock<std::recursive_mutex> lock = MainLock();
  if (HasError() != 0 || table >= kKeyValueTableCount) return false;
  std::string sql;
  FormatString(sql, "INSERT OR REPLACE INTO %s(key,value) VALUES(?,?)", kTableNames[table]);
  // Goes past the queue and leaves it as it is: a change queued for the same key is still written
  // by the next commit.
  SQLiteStatement(main_, sql).BindBlob(key).BindBlob(value).StepAndReset();
  return !main_.HasError();
}

void SyncDb::ClearTable(KeyValueTable table) {
  if (table >= kKeyValueTableCount) return;
  const std::unique_lock<std::recursive_mutex> lock = MainLock();
  std::string sql;
  FormatString(sql, "DELETE FROM %s", kTableNames[table]);
  // Removes stored rows only; queued changes for the table remain. A failure shows only in the
  // connection's code.
  SQLiteStatement(main_, sql).Step();
}

// ---- partial_meta

namespace {

// The payload and ident of a stored value; a value without room for a
// payload after its ident is all payload.
struct Unwrapped {
  // The ident and payload point into the stored value, which has to outlive them. An empty ident
  // means the value names none.
  std::string_view ident;
  const uint8_t* payload;
  size_t payloadSize;
};

Unwrapped Unwrap(const ByteVector& stored, const ByteVector* tag) {
  Unwrapped plain{std::string_view(), stored.data(), stored.size()};
  if (stored.size() <= kIdentHeaderSize ||
      std::memcmp(stored.data(), kIdentMarker, sizeof(kIdentMarker)) != 0) {
    return plain;
  }
  uint32_t length = 0;
  for (int i = 3; i >= 0; --i) length = (length << 8) | stored[8 + i];
  // At least one payload byte is required: in a 20-byte value an ident of 7 leaves one byte, an
  // ident of 8 leaves none. The cast keeps a huge length from wrapping the sum where size_t has 32
  // bits.
  if (static_cast<uint64_t>(length) + kIdentHeaderSize >= stored.size()) {
    LogDebug(LogCategory::kDatabases,
             "SyncDB[%R]: unable to decode metadata, encoded size %z has no room for payload "
             "with ident of size %u",
             tag, stored.size(), length);
    return plain;
  }
  return Unwrapped{
      std::string_view(reinterpret_cast<const char*>(stored.data()) + kIdentHeaderSize, length),
      stored.data() + kIdentHeaderSize + length, stored.size() - kIdentHeaderSize - length};
}

ByteVector PayloadFor(const ByteVector& stored, std::string_view ident, const ByteVector* tag) {
  const Unwrapped unwrapped = Unwrap(stored, tag);
  // A value without an ident is accepted for any ident; one stored under another ident reads as
  // empty.
  if (!unwrapped.ident.empty() && unwrapped.ident != ident) return ByteVector();
  return ByteVector(unwrapped.payload, unwrapped.payloadSize);
}

}  // namespace

void SyncDb::QueuePartialMeta(const ByteVector& key, std::string_view ident,
                              const ByteVector& payload) {
  QueueKeyValueChange(kPartialMeta, key, Wrap(ident, payload));
}

bool SyncDb::WritePartialMetaNow(const ByteVector& key, std::string_view ident,
                                 const ByteVector& payload) {
  return WriteKeyValueNow(kPartialMeta, key, Wrap(ident, payload));
}

ByteVector SyncDb::ReadPartialMeta(const ByteVector& key, std::string_view ident) {
  // Reads the table alone. ReadQueuedPartialMeta covers the queue, so a caller who wants the
  // latest value asks that one first.
  if (HasError() != 0) return ByteVector();
  ByteVector stored;
  std::string sql;
  FormatString(sql, "SELECT value FROM %s WHERE key=?", kTableNames[kPartialMeta]);
  SQLiteStatement(main_, sql).BindBlob(key).Step().GetBlob(stored);
  return PayloadFor(stored, ident, GetTag());
}

SyncDb::QueuedValue SyncDb::ReadQueuedPartialMeta(const ByteVector& key,
                                                  std::string_view ident) const {
  QueuedValue queued = GetQueuedKeyValue(kPartialMeta, key);
  // The value may become empty here while notQueued stays false: a change is queued, but it is a
  // deletion or belongs to another ident.
  if (!queued.notQueued) queued.value = PayloadFor(queued.value, ident, GetTag());
  return queued;
}

// ---- the deleted-files table

bool SyncDb::WriteDeletedFile(std::string_view originalPath, std::string_view path,
                              const ByteVector& hash, const ByteVector& record, int32_t revision,
                              SQLiteStatement& statement) {
  if (HasError() != 0) return false;
  if (!statement.IsPrepared()) {
    statement = SQLiteStatement(main_,
                                "INSERT OR REPLACE INTO deleted_files2(path, hash, data, "
                                "original_path, revision) VALUES(?,?,?,?,?)");
  }
  // Bound in the column order of the INSERT, which differs from the parameter order: path comes
  // first and originalPath fourth.
  statement.BindText(path).BindBlob(hash).BindBlob(record).BindText(originalPath).BindInt(revision);
  statement.StepAndReset();
  return !main_.HasError();
}

bool SyncDb::DeleteDeletedFile(std::string_view path) {
  if (HasError() != 0) return false;
  SQLiteStatement(main_, "DELETE FROM deleted_files2 WHERE path=?").BindText(path).StepAndReset();
  return !main_.HasError();
}

SyncDb::RowIter SyncDb::DeletedFileIter() {
  // Sorting by hash puts deleted files with the same content hash next to each other.
  return QueryIter(main_, "path, hash, data, original_path, revision", "deleted_files2", "hash");
}

void SyncDb::ScheduleDelete(const std::string& path) {
  auto job = std::make_unique<DeleteDBJob>(path);
  if (SyncMessageThread::Exists()) {
    job->SetCompletionQueueId(SyncMessageThread::Instance().GetDiskIOQueueId());
  }
  SyncManager* manager = SyncManager::Instance();
  // Without a running manager and its disk pools, as during shutdown, the job runs on the calling
  // thread below.
  if (manager != nullptr && !manager->IsStopping() && manager->GetDiskIO() != nullptr) {
    const std::shared_ptr<DiskIO> diskIO = manager->GetDiskIO();
    std::unique_ptr<Worker::Job> queued = std::move(job);
    // The drive of the path, its pool opened with one thread when it has none.
    const int64_t driveId = diskIO->GetDriveId(0, path, 1, false);
    if (diskIO->AddJob(driveId, queued, true)) return;
    LogDebug(LogCategory::kFiles,
             "SyncDB[%R]: no disk pool takes the deletion of %s, deleting it here", GetTag(),
             path.c_str());
    // The refused job is taken back from queued under its own type, so that the lines below can
    // run it.
    job.reset(static_cast<DeleteDBJob*>(queued.release()));
  }
  // Does in place what a pool would have done, the completion after the work; the caller waits for
  // both.
  job->Execute();
  job->Complete();
}
