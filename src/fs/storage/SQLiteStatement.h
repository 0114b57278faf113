#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fs/storage/SQLiteRow.h"
#include "util/ByteVector.h"

class SQLite;
struct sqlite3_stmt;

// A prepared statement of one connection with its own result code: the code
// of its last prepare, bind or failed step. While that code is not 0 it does
// not step. Its code reaches the connection at StepAndReset, at a failed
// step and when it is destroyed (a statement that ends well sets the
// connection's code back to 0). Binds go to parameters 1, 2, ... in call
// order and do not copy: the bound bytes must stay unchanged until the step.
// The connection must outlive its statements; the connection's thread.
class SQLiteStatement {
 public:
  // Holds nothing: a place for a statement prepared later and moved in.
  SQLiteStatement() = default;
  SQLiteStatement(SQLite& db, const char* sql);
  SQLiteStatement(SQLite& db, const std::string& sql) : SQLiteStatement(db, sql.c_str()) {}
  SQLiteStatement(SQLiteStatement&& other) noexcept;
  SQLiteStatement& operator=(SQLiteStatement&& other) noexcept;
  SQLiteStatement(const SQLiteStatement&) = delete;
  SQLiteStatement& operator=(const SQLiteStatement&) = delete;
  ~SQLiteStatement();

  bool IsPrepared() const { return statement_ != nullptr; }
  int GetResultCode() const { return resultCode_; }

  SQLiteStatement& BindText(std::string_view text);
  SQLiteStatement& BindBlob(const void* data, size_t length);
  SQLiteStatement& BindBlob(const ByteVector& bytes) {
    return BindBlob(bytes.data(), bytes.size());
  }
  SQLiteStatement& BindInt64(int64_t value);
  SQLiteStatement& BindInt(int32_t value);

  // The next row; empty at the end, on failure and while in error.
  SQLiteRow Step();
  // For statements that return no rows: a step (unless in error), then a
  // reset that makes the statement ready for the next binds. The
  // connection's code then equals the statement's.
  void StepAndReset();

 private:
  void Finalize();
  // Records code as the statement's; logs a failure of call.
  void Record(int code, const char* call);
  void LogBindFailure(const char* call);

  sqlite3_stmt* statement_ = nullptr;
  SQLite* db_ = nullptr;
  int resultCode_ = 0;
  int bindIndex_ = 1;
  std::string sql_;
};
