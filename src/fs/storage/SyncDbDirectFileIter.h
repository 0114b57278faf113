#pragma once

#include <cstdint>
#include <map>
#include <utility>

#include "fs/storage/SQLite.h"
#include "fs/storage/SQLiteRow.h"
#include "fs/storage/SQLiteStatement.h"
#include "fs/storage/SyncDb.h"
#include "util/ByteVector.h"

struct sqlite3_mutex;

// The rows of a files database in the order of its pages rather than of its
// paths: the start-up load reads the whole table front to back this way
// (through the read-ahead VFS in the preload modes). It puts the records
// together from the fields that sqlite_dbdata lists (SQLite::RegisterDbData);
// a record is a file row when its first field (the path) is there and its
// second (the entry's image) is longer than 88 bytes, which every image is
// and no record of the schema is. Rows come in page order: a caller that
// needs path order sorts them. The loader's thread.
class SyncDb::DirectFileIter {
 public:
  // The end.
  DirectFileIter() = default;
  // The first file row of the folder's files database.
  explicit DirectFileIter(SyncDb& db) : DirectFileIter(db.GetFilesDb()) {}
  // The first file row of a connection on which sqlite_dbdata is registered.
  // A query that cannot be prepared or stepped (no sqlite_dbdata) is logged
  // by the wrapper and gives the end at once.
  explicit DirectFileIter(SQLite& connection);

  bool AtEnd() const { return !step_; }
  // The current file row.
  const ByteVector& GetPath() const { return row_.path; }
  const ByteVector& GetData() const { return row_.data; }
  // Moves the current row out by swapping: path and data get the row's
  // bytes, the iterator keeps their old buffers to read the next rows into,
  // so that a long read allocates only while its buffers still grow. The
  // current row is empty afterwards, until Advance.
  void TakeRow(ByteVector& path, ByteVector& data);
  void Advance();

 private:
  // A record as far as its fields have arrived. Its buffers outlive the
  // record: a reset only forgets which fields are there.
  struct PartialRow {
    ByteVector path;
    ByteVector data;
    bool hasPath = false;
    bool hasData = false;
    bool valid = true;

    bool HoldsAny() const { return hasPath || hasData; }
    void Reset() { hasPath = hasData = false, valid = true; }
    // Takes field index's value by swapping (value gets back a spare
    // buffer); whether the row is now a whole file row.
    bool Apply(int64_t field, ByteVector& value);
  };
  using CellId = std::pair<int64_t, int64_t>;  // page number, cell number
  static constexpr CellId kNoCell{-1, -1};

  SQLiteStatement statement_;
  // The connection's own mutex (null when the connection has none), held
  // over each Advance.
  sqlite3_mutex* connectionMutex_ = nullptr;
  SQLiteRow step_;
  CellId cell_ = kNoCell;
  PartialRow row_;
  // The buffer each field is read into before a row takes it.
  ByteVector spare_;
  std::map<CellId, PartialRow> stash_;
};
