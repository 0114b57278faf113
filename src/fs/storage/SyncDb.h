#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "fs/storage/SQLite.h"
#include "util/ByteVector.h"

// A folder's database: the main file with its key/value tables and the table
// of deleted files, and the second file that holds the files table. Older
// schemas are brought up to date when the tables are created. The files
// controller's thread.
class SyncDb {
 public:
  // The key/value tables, by index.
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

  explicit SyncDb(std::string path) : path_(std::move(path)) {}

  const std::string& GetPath() const { return path_; }
  // The path of the second file: the main path less its trailing '.', 'd'
  // and 'b' characters, followed by ".files2.db".
  static std::string GetFilesDbPath(const std::string& mainPath);
  std::string GetFilesDbPath() const { return GetFilesDbPath(path_); }

  // Opens the main file (when not open yet) with the folder database's
  // pragmas; false when it is in error.
  bool Open();
  SQLite& GetMainDb() { return main_; }
  // Opens the second file and creates its files table when missing.
  bool OpenFilesDb();
  SQLite& GetFilesDb() { return files_; }

  // In one transaction: the upgrades of older schemas, then every table that
  // is missing. True when the tables exist.
  bool CreateTables();

  // Queues an insert-or-replace of key in table; CommitKeyValueChanges
  // writes the queue.
  void QueueKeyValue(KeyValueTable table, const ByteVector& key, const ByteVector& value);
  // Writes every queued change in one transaction; the queue empties on
  // success and is kept when anything fails.
  bool CommitKeyValueChanges();

  // Closes both files.
  void Close();

 private:
  std::string path_;
  SQLite main_;
  SQLite files_;
  // Keys as byte strings: GCC 12 at -O3 misreports the comparison of
  // byte vectors.
  std::map<std::string, ByteVector> queued_[kKeyValueTableCount];
};
