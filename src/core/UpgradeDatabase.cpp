// The upgrades of a folder's databases: older schemas of the main file, and
// the move of the files table into the second file.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "core/Upgrade.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/storage/SQLite.h"
#include "fs/storage/SQLiteStatement.h"
#include "fs/storage/SQLiteTransaction.h"
#include "fs/storage/SyncDb.h"
#include "fs/util/OsFile.h"
#include "fs/util/PathVector.h"
#include "logging/Log.h"
#include "util/BencEntity.h"
#include "util/Bencoding.h"
#include "util/posix/WholeFile.h"
#include "util/string/HexText.h"
#include "util/string/Utf8.h"

namespace Upgrade {

// Both upgrade steps below run this text. IF NOT EXISTS makes it do nothing where a table of that
// name stands, whatever its columns, so UpgradeDeletedFiles2 has to rename the old table away
// before it can get the current form from here.
const char* const kDeletedFiles2Table =
    "CREATE TABLE IF NOT EXISTS deleted_files2(path BLOB NOT NULL PRIMARY KEY, hash BLOB NOT "
    "NULL, data BLOB NOT NULL, original_path BLOB NOT NULL, revision INTEGER NOT NULL) WITHOUT "
    "ROWID";
// Names the original_path column, so it can run only once deleted_files2 has its current columns.
const char* const kOriginalPathIndex =
    "CREATE INDEX IF NOT EXISTS original_path_idx ON deleted_files2(original_path)";

namespace {

// Without IF NOT EXISTS, unlike the definitions above: it fails if a files table is already there,
// so the copy can start only in a new, empty table.
constexpr const char* kFilesTable =
    "CREATE TABLE files(path BLOB NOT NULL PRIMARY KEY, data BLOB NOT NULL) WITHOUT ROWID";
// Row paths of the files table use the folder's own separator.
constexpr char kRowPathSeparator = '/';

// Null stands for the system's rename. The release store in SetRenameCallForTesting pairs with the
// acquire load in Rename, so whatever a test wrote before installing its call is visible when that
// call runs on another thread.
std::atomic<RenameCall> gRenameCall{nullptr};

int Rename(const char* from, const char* to) {
  // Loaded once into a local, so that the pointer tested is the pointer called even if it is
  // replaced in between.
  const RenameCall call = gRenameCall.load(std::memory_order_acquire);
  return call != nullptr ? call(from, to) : rename(from, to);
}

// Runs sql, logging a failure with the database's name and result code.
bool ExecLogged(SQLite& db, const char* sql) {
  if (db.Exec(sql)) return true;
  LogDebug(LogCategory::kFiles, "SQL `%s` failed for db %s, error = %d\n", sql,
           db.GetName().c_str(), db.GetResultCode());
  // The error stays set on db. A caller that goes on with further statements clears it first, as
  // UpgradeMetaTables does.
  return false;
}

// Runs sql, logging a failure with message and the database's error text.
bool ExecOrExplain(SQLite& db, const char* sql, CheckedFormat<const char*> message) {
  if (db.Exec(sql)) return true;
  log_call::Debug(LogCategory::kFiles, message.text(), db.GetErrorText().c_str());
  return false;
}

// The old record, as hexadecimal bytes, in a skipped row's log line.
class HexText : public StringSerializable {
 public:
  // Keeps only the pointer, so the record's bytes must outlive this object. CopyFileRows holds to
  // that: its buffer is not refilled before the log call returns.
  HexText(const uint8_t* data, size_t length) : data_(data), length_(length) {}
  std::string ToString() const override { return LowerHex(data_, length_); }

 private:
  const uint8_t* data_;
  size_t length_;
};

// Brings the file at path to the disk; false with errno set.
bool SyncFileToDisk(const std::string& path) {
  // Opening for reading is enough: fsync writes out the file's data whichever descriptor or
  // connection wrote it.
  const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return false;
  const bool synced = fsync(descriptor) == 0;
  // close can change errno, so the result of fsync is kept and put back; the caller prints errno
  // in its log line.
  const int error = errno;
  close(descriptor);
  errno = error;
  return synced;
}

// Deletes path when it exists; false (logged with what) when it stays.
bool DeleteIfExists(const std::string& path,
                    CheckedFormat<const ByteVector*, const char*, unsigned> message,
                    const ShareContext& share) {
  // A file that is not there counts as deleted, so callers can name files that may or may not have
  // been left behind.
  if (OsFile::IsNotFound(path.c_str()) || OsFile::DeleteFile(path.c_str())) return true;
  log_call::Debug(LogCategory::kFiles, message.text(), &share.logTag, path.c_str(),
                  static_cast<unsigned>(errno));
  return false;
}

// The rows of source's files table, each read as an older record and written
// into target's files table as a database image. False when target fails.
bool CopyFileRows(SQLite& source, SQLite& target, uint64_t& inodeCounter,
                  const ShareContext& share) {
  // One transaction spans all the inserts, so the rows are committed together instead of one by
  // one.
  SQLiteTransaction transaction(target);
  // Reading and writing go to two databases, each with its own error state. A failed read ends the
  // loop just as the last row does, and this function answers for target alone, so the caller must
  // ask source for an error afterwards.
  SQLiteStatement select(source, "SELECT path,data FROM files");
  SQLiteStatement insert(target, "INSERT INTO files(path, data) VALUES(?,?)");
  ByteVector image;
  std::string pathText;
  ByteVector record;
  while (SQLiteRow row = select.Step()) {
    // As text: the check below reads up to its terminating NUL.
    row.GetText(pathText).GetBlob(record);
    const std::string_view path(pathText);
    const uint8_t* data = record.data();
    const size_t length = record.size();
    // A row that cannot be carried over is logged and left out without failing the move; its old
    // record goes when the source is removed.
    if (!IsValidUtf8(pathText.size(), pathText.c_str())) {
      LogDebug(LogCategory::kFiles,
               "FC[%R]: Skipping entry \"%s\" while upgrading database, invalid unicode in path",
               &share.logTag, pathText.c_str());
      continue;
    }
    // A new entry for each row, so that nothing read from one record can show up in the next.
    SyncFileEntry entry;
    if (!SyncFileEntry::ConstructFromBinSerializer(
            entry, data, length, inodeCounter, share,
            PathVector::FromString(path, kRowPathSeparator))) {
      const HexText old(data, length);
      LogDebug(LogCategory::kFiles,
               "FC[%R]: Skipping entry \"%s\" while upgrading database, unable to parse : %O",
               &share.logTag, pathText.c_str(), static_cast<const StringSerializable*>(&old));
      continue;
    }
    // The entry is written back in the current form, so the old bytes in record are not what
    // reaches the new table.
    SyncFileEntry::SerializeForDb(entry, image);
    // StepAndReset readies the statement for the next row; whether the insert worked is read from
    // target just below.
    insert.BindBlob(path.data(), path.size()).BindBlob(image).StepAndReset();
    if (target.HasError()) {
      LogDebug(LogCategory::kFiles,
               "FC[%R]: SQL `INSERT INTO files(path, data)` failed for db %s, error = %d\n",
               &share.logTag, target.GetName().c_str(), target.GetResultCode());
      transaction.End();
      return false;
    }
  }
  // The end of the transaction counts too: on false the caller stops while the temporary file has
  // not yet taken the real name.
  return transaction.End();
}

// The move itself; the caller closes the folder's files.
bool MoveFilesTable(SyncDb& db, uint64_t& inodeCounter, const ShareContext& share) {
  // Works in stages: find the source table, fill a temporary file beside it, bring that file to
  // the disk, rename it into place, and only then remove the source. True is also the answer when
  // there is no files table to move.
  const std::string& mainPath = db.GetPath();
  LogDebug(LogCategory::kFiles, "FC[%R]: Upgrading database %s\n", &share.logTag, mainPath.c_str());
  SQLite& main = db.GetMainDb();
  if (!db.OpenMainDb(nullptr, kDbPreloadNone)) {
    LogDebug(LogCategory::kFiles, "FC[%R]: SQL `OPEN` failed for db %s, error = %d\n",
             &share.logTag, mainPath.c_str(), main.GetResultCode());
    return false;
  }
  const bool inMain = main.TableExists("files");
  // Asked before inMain is used: a failed query must not pass for "no such table", which would
  // send the move on to the older file.
  if (main.HasError()) {
    LogDebug(LogCategory::kFiles, "FC[%R]: `CheckTableExists` failed for db %s, error = %d\n",
             &share.logTag, mainPath.c_str(), main.GetResultCode());
    return false;
  }
  const std::string filesPath = db.GetFilesDbPath();
  // Relies on the path ending in ".files2.db", which is ten characters. For "/s/ab.files2.db" the
  // base is "/s/ab", the older file "/s/ab.files.db" and the temporary one "/s/ab.upgrade.db".
  const std::string base = filesPath.substr(0, filesPath.size() - std::string(".files2.db").size());
  const std::string oldFilesPath = base + ".files.db";
  SQLite oldFiles(oldFilesPath);
  if (!inMain) {
    // Neither place holds a files table, so there is nothing to move; no second file is made here.
    if (OsFile::IsNotFound(oldFilesPath.c_str())) return true;
    if (!oldFiles.Open()) {
      LogDebug(LogCategory::kFiles, "FC[%R]: SQL `OPEN` failed for db %s, error = %d\n",
               &share.logTag, oldFilesPath.c_str(), oldFiles.GetResultCode());
      return false;
    }
  }
  SQLite& source = inMain ? main : oldFiles;

  const std::string tempPath = base + ".upgrade.db";
  // A run that stopped midway can leave these. An old files table would make the CREATE below
  // fail, and SQLite takes a "-wal" file beside a database as belonging to it.
  for (const std::string& leftover : {tempPath, tempPath + "-wal"}) {
    if (!DeleteIfExists(leftover, "FC[%R]: Unable to delete upgrade db (temp) %s, error = %u\n",
                        share)) {
      return false;
    }
  }
  SQLite temp(tempPath);
  // Names the first step that failed, for the one log line below; the chain runs no later step
  // after it.
  const char* failed = nullptr;
  if (!temp.Open()) {
    failed = "OPEN";
  } else if (!temp.Exec("PRAGMA journal_mode = WAL")) {
    failed = "PRAGMA journal_mode = WAL";
  } else if (!temp.Exec(kFilesTable)) {
    failed = "CREATE TABLE files";
  }
  if (failed != nullptr) {
    LogDebug(LogCategory::kFiles, "FC[%R]: SQL `%s` failed for db %s, error = %d\n", &share.logTag,
             failed, tempPath.c_str(), temp.GetResultCode());
    return false;
  }
  // On failure the partly filled temporary file stays where it is; the next run deletes it before
  // starting again.
  if (!CopyFileRows(source, temp, inodeCounter, share)) return false;
  // Without this check a read that broke off halfway would look like a complete copy, and the
  // source would be removed with rows still missing from the new file.
  if (source.HasError()) {
    LogDebug(LogCategory::kFiles,
             "FC[%R]: SQL `SELECT data FROM files` failed for db %s, error = %d\n", &share.logTag,
             source.GetName().c_str(), source.GetResultCode());
    return false;
  }
  // Closing the last connection to a WAL database writes the log back into the main file. The
  // rename below moves only that one file, so rows still in the "-wal" file would be left behind.
  temp.Close();
  // Pending key-value changes are written while the source is still untouched, so that a failure
  // here costs nothing.
  if (!db.CommitKeyValueChanges()) {
    LogDebug(LogCategory::kFiles, "FC[%R]: Flush cache failed for db %s, error = %s\n",
             &share.logTag, mainPath.c_str(), main.GetErrorText().c_str());
    return false;
  }

  // The new file reaches the disk and takes its name before the source goes:
  // a failure up to the rename leaves the folder as it was.
  if (!DeleteIfExists(filesPath,
                      "FC[%R]: Unable to delete original db %s before moving upgrade, error = %u\n",
                      share)) {
    return false;
  }
  // The order inside the condition matters: the rename is reached only after the content is on the
  // disk, otherwise a power cut could leave the final name on an incomplete file. A failed sync is
  // logged through the same line.
  if (!SyncFileToDisk(tempPath) || Rename(tempPath.c_str(), filesPath.c_str()) != 0) {
    LogDebug(LogCategory::kFiles, "FC[%R]: Rename %s to %s failed, error = %d\n", &share.logTag,
             tempPath.c_str(), filesPath.c_str(), errno);
    return false;
  }
  // The new name is an entry in the folder, which needs its own sync; without it a power cut could
  // undo the rename after the source has gone.
  SyncParentFolder(filesPath);

  if (!inMain) {
    // Closed before its file is deleted, so no connection remains on a removed database.
    oldFiles.Close();
    if (!DeleteIfExists(
            oldFilesPath,
            "FC[%R]: Unable to delete original db %s before moving upgrade, error = %u\n", share)) {
      return false;
    }
  } else {
    LogDebug(LogCategory::kFiles,
             "FC[%R]: Dropping old `files` table and vacuuming database \"%s\"\n", &share.logTag,
             mainPath.c_str());
    // Outside any transaction: VACUUM refuses to run inside one.
    if (!main.Exec("DROP TABLE files")) {
      // A failed DROP or VACUUM is only logged and the result stays true: the moved table is
      // already in place, and what remains in the main file costs space. VACUUM is what gives the
      // dropped table's pages back to the file system.
      LogDebug(LogCategory::kFiles, "FC[%R]: SQL `DROP TABLE files` failed for db %s, error = %d\n",
               &share.logTag, mainPath.c_str(), main.GetResultCode());
    } else if (!main.Exec("VACUUM")) {
      LogDebug(LogCategory::kFiles, "FC[%R]: SQL `VACUUM` failed for db %s, error = %d\n",
               &share.logTag, mainPath.c_str(), main.GetResultCode());
    }
  }
  LogDebug(LogCategory::kFiles, "FC[%R]: Successfully upgraded \"%s\"\n", &share.logTag,
           filesPath.c_str());
  return true;
}

}  // namespace

bool UpgradeMetaTables(SQLite& db) {
  LogDebug(LogCategory::kFiles, "Upgrading tables 'meta' and 'partial_meta' for db %s",
           db.GetName().c_str());
  bool all = true;
  // A column that already has its new name makes its statement fail, so a half-converted database
  // still gets the remaining renames, though the result is then false.
  for (const char* sql : {"ALTER TABLE meta RENAME COLUMN hash to key",
                          "ALTER TABLE meta RENAME COLUMN data to value",
                          "ALTER TABLE partial_meta RENAME COLUMN path to key",
                          "ALTER TABLE partial_meta RENAME COLUMN data to value"}) {
    // Each rename runs, whatever became of the one before.
    if (!ExecLogged(db, sql)) {
      all = false;
      // Cleared so that the failure of one rename does not stay on db for the statements that
      // follow.
      db.ClearError();
    }
  }
  return all;
}

bool UpgradeDeletedFiles2(SQLite& db) {
  // With an error already pending, the probe below could not tell a missing column from that older
  // failure.
  if (db.HasError()) return false;
  // A probe for the current form: naming a missing column fails when the statement is prepared,
  // while an empty table that has the column succeeds. The rows do not matter, hence LIMIT 1.
  if (db.Exec("SELECT revision FROM deleted_files2 LIMIT 1")) return true;
  // The probe's failure is the expected sign of an older table, not an error of the upgrade.
  db.ClearError();
  LogDebug(LogCategory::kFiles,
           "Upgrading database deleted_files2, adding original_path, revision columns");
  // The rename comes first to free the name, as the CREATE would otherwise find the old table and
  // do nothing. The chain stops at the first failure and undoes nothing itself; that is left to
  // the caller's transaction. An old row (p, h, d) arrives as (p, h, d, '', -1).
  return ExecOrExplain(db, "ALTER TABLE deleted_files2 RENAME TO tmp_deleted_files2",
                       "Unable to create tmp_deleted_files2, %s\n") &&
         ExecOrExplain(db, kDeletedFiles2Table, "Unable to create new deleted_files2, %s\n") &&
         ExecOrExplain(db, kOriginalPathIndex, "Unable to create index for original_path, %s\n") &&
         ExecOrExplain(db,
                       "INSERT INTO deleted_files2(path, hash, data, original_path, "
                       "revision)SELECT path, hash, data, '', -1 FROM tmp_deleted_files2",
                       "Unable to copy from tmp_deleted_files2 to deleted_files2, %s\n") &&
         ExecOrExplain(db, "DROP TABLE tmp_deleted_files2",
                       "Unable to drop tmp_deleted_files2, %s\n");
}

bool UpgradeDeletedFiles(SQLite& db) {
  LogDebug(LogCategory::kFiles, "Upgrading database deleted_files for db %s", db.GetName().c_str());
  db.Exec(kDeletedFiles2Table);
  db.Exec(kOriginalPathIndex);
  {
    // The inner block ends both statements before the DROP below: SQLite refuses to drop a table
    // that a statement is still reading.
    SQLiteStatement select(db, "SELECT hash,data FROM deleted_files");
    SQLiteStatement insert(db,
                           "INSERT INTO deleted_files2(path, hash, data, original_path, revision) "
                           "VALUES(?,?,?, '', -1)");
    ByteVector hash;
    ByteVector data;
    while (SQLiteRow row = select.Step()) {
      row.GetBlob(hash).GetBlob(data);
      BencEntity record;
      // Records that do not parse, or that have no text under "lpath", are passed over and
      // disappear with the older table.
      if (!Bencoding::ParseAll(reinterpret_cast<const char*>(data.data()), data.size(), record)) {
        continue;
      }
      const BencEntity* path = record.FindKey("lpath");
      if (path == nullptr || !path->IsString()) continue;
      // The older table has no path column of its own, so the key of the new row is taken from
      // inside the record; hash and data are stored unchanged.
      insert.BindText(path->GetStringView()).BindBlob(hash).BindBlob(data).StepAndReset();
      if (db.HasError()) {
        LogDebug(LogCategory::kFiles,
                 "SQL `INSERT INTO deleted_files2(path, hash, data, original_path, revision)` "
                 "failed for db %s, error = %d\n",
                 db.GetName().c_str(), db.GetResultCode());
        return false;
      }
    }
  }
  // The loop also ends when a read fails. Dropping the table then would lose the rows not yet
  // read.
  if (db.HasError()) {
    LogDebug(LogCategory::kFiles,
             "SQL `SELECT hash,data FROM deleted_files` failed for db %s, error = %d\n",
             db.GetName().c_str(), db.GetResultCode());
    return false;
  }
  return ExecLogged(db, "DROP TABLE deleted_files");
}

// MoveFilesTable returns from many places; closing here covers them all, so the folder's files are
// next opened from what is on the disk.
bool UpgradeFilesDatabase(SyncDb& db, uint64_t& inodeCounter, const ShareContext& share) {
  const bool moved = MoveFilesTable(db, inodeCounter, share);
  db.Close();
  return moved;
}

void SetRenameCallForTesting(RenameCall call) {
  gRenameCall.store(call, std::memory_order_release);
}

}  // namespace Upgrade
