#pragma once

#include <cstdint>
#include <string>

#include "util/ByteVector.h"

struct sqlite3_stmt;

// A row that SQLiteStatement::Step returned, read left to right: each getter
// reads the next column. An empty row (no statement: the end, or a failure)
// leaves every output as it was. Valid until the statement steps again.
class SQLiteRow {
 public:
  SQLiteRow() = default;
  explicit SQLiteRow(sqlite3_stmt* statement) : statement_(statement) {}

  bool IsEmpty() const { return statement_ == nullptr; }
  explicit operator bool() const { return statement_ != nullptr; }

  SQLiteRow& GetBlob(ByteVector& out);
  // NULL reads as empty text.
  SQLiteRow& GetText(std::string& out);
  SQLiteRow& GetInt64(int64_t& out);
  SQLiteRow& GetInt64(uint64_t& out);
  SQLiteRow& GetInt(int32_t& out);
  SQLiteRow& GetInt(uint32_t& out);

  // GetBlob for a caller that holds the connection's mutex (sqlite3_db_mutex)
  // over the row, or whose connection has none and is used by one thread at
  // a time: the column is fetched once and its bytes and length read
  // without taking the mutex again, where GetBlob takes it for each.
  SQLiteRow& GetBlobHeld(ByteVector& out);

 private:
  sqlite3_stmt* statement_ = nullptr;
  int column_ = 0;
};
