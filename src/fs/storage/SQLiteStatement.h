#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

class SQLite;
struct sqlite3_stmt;

// A prepared statement of one connection; failures are recorded on the
// connection (SQLite::HasError). Column and parameter indexes as SQLite
// counts them: columns from 0, parameters from 1. The connection's thread.
class SQLiteStatement {
 public:
  SQLiteStatement(SQLite& db, const char* sql);
  SQLiteStatement(const SQLiteStatement&) = delete;
  SQLiteStatement& operator=(const SQLiteStatement&) = delete;
  ~SQLiteStatement();

  bool IsPrepared() const { return statement_ != nullptr; }
  // True while a row is available; false at the end and on failure.
  bool Step();
  // Step, then Reset with the bindings cleared; false on failure.
  bool StepAndReset();
  void Reset();

  // The text bindings copy their bytes.
  bool BindText(int index, std::string_view text);
  bool BindBlob(int index, const void* data, size_t length);
  bool BindInt64(int index, int64_t value);

  // Views valid until the next Step or Reset.
  std::string_view GetText(int column) const;
  std::pair<const uint8_t*, size_t> GetBlob(int column) const;
  int64_t GetInt64(int column) const;

 private:
  bool Check(int code);

  SQLite& db_;
  sqlite3_stmt* statement_ = nullptr;
};
