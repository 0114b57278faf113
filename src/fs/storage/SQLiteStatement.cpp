#include "fs/storage/SQLiteStatement.h"

#include <sqlite3.h>

#include "fs/storage/SQLite.h"

SQLiteStatement::SQLiteStatement(SQLite& db, const char* sql) : db_(db) {
  if (db.GetHandle() == nullptr) {
    db.SetResultCode(SQLITE_MISUSE);
    return;
  }
  Check(sqlite3_prepare_v2(db.GetHandle(), sql, -1, &statement_, nullptr));
}

SQLiteStatement::~SQLiteStatement() {
  sqlite3_finalize(statement_);
}

bool SQLiteStatement::Check(int code) {
  if (code == SQLITE_OK || code == SQLITE_ROW || code == SQLITE_DONE) return true;
  db_.SetResultCode(code);
  return false;
}

bool SQLiteStatement::Step() {
  if (statement_ == nullptr) return false;
  const int code = sqlite3_step(statement_);
  Check(code);
  return code == SQLITE_ROW;
}

bool SQLiteStatement::StepAndReset() {
  if (statement_ == nullptr) return false;
  const bool stepped = Check(sqlite3_step(statement_));
  Reset();
  return stepped;
}

void SQLiteStatement::Reset() {
  if (statement_ == nullptr) return;
  // sqlite3_reset repeats the step's error, which Step already recorded.
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
}

bool SQLiteStatement::BindText(int index, std::string_view text) {
  if (statement_ == nullptr) return false;
  return Check(sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                   SQLITE_UTF8));
}

bool SQLiteStatement::BindBlob(int index, const void* data, size_t length) {
  if (statement_ == nullptr) return false;
  // A null pointer would bind NULL, which NOT NULL columns refuse.
  static const uint8_t kEmpty = 0;
  return Check(sqlite3_bind_blob64(statement_, index, length != 0 ? data : &kEmpty, length,
                                   SQLITE_TRANSIENT));
}

bool SQLiteStatement::BindInt64(int index, int64_t value) {
  if (statement_ == nullptr) return false;
  return Check(sqlite3_bind_int64(statement_, index, value));
}

std::string_view SQLiteStatement::GetText(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  if (text == nullptr) return {};
  return {text, static_cast<size_t>(sqlite3_column_bytes(statement_, column))};
}

std::pair<const uint8_t*, size_t> SQLiteStatement::GetBlob(int column) const {
  const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(statement_, column));
  return {data,
          data != nullptr ? static_cast<size_t>(sqlite3_column_bytes(statement_, column)) : 0};
}

int64_t SQLiteStatement::GetInt64(int column) const {
  return sqlite3_column_int64(statement_, column);
}
