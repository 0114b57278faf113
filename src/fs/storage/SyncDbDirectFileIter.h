#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "fs/storage/SQLite.h"
#include "fs/storage/SQLiteRow.h"
#include "fs/storage/SQLiteStatement.h"
#include "fs/storage/SyncDb.h"
#include "util/ByteVector.h"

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
  const ByteVector& GetPath() const { return *row_.path; }
  const ByteVector& GetData() const { return *row_.data; }
  void Advance();

 private:
  // A record as far as its fields have arrived.
  struct PartialRow {
    std::optional<ByteVector> path;
    std::optional<ByteVector> data;
    bool valid = true;

    bool HoldsAny() const { return path.has_value() || data.has_value(); }
    // Takes field index's value; whether the row is now a whole file row.
    bool Apply(int64_t field, ByteVector& value);
  };
  using CellId = std::pair<int64_t, int64_t>;  // page number, cell number
  static constexpr CellId kNoCell{-1, -1};

  SQLiteStatement statement_;
  SQLiteRow step_;
  CellId cell_ = kNoCell;
  PartialRow row_;
  std::map<CellId, PartialRow> stash_;
};
