#include "fs/storage/SQLiteStatement.h"

#include <sqlite3.h>

#include <utility>

#include "fs/storage/SQLite.h"
#include "logging/Log.h"

SQLiteStatement::SQLiteStatement(SQLite& db, const char* sql) : db_(&db), sql_(sql) {
  resultCode_ = db.GetHandle() != nullptr
                    ? sqlite3_prepare_v2(db.GetHandle(), sql, -1, &statement_, nullptr)
                    : SQLITE_MISUSE;
  if (resultCode_ != SQLITE_OK) {
    LogMessage(LogCategory::kDatabases, "SQLITE[%s]: sqlite3_prepare_v2 failed for '%s' - %s",
               db.GetName().c_str(), sql, db.GetErrorText(resultCode_).c_str());
  }
}

SQLiteStatement::SQLiteStatement(SQLiteStatement&& other) noexcept
    : statement_(std::exchange(other.statement_, nullptr)),
      db_(other.db_),
      resultCode_(std::exchange(other.resultCode_, 0)),
      bindIndex_(std::exchange(other.bindIndex_, 1)),
      sql_(std::move(other.sql_)) {}

SQLiteStatement& SQLiteStatement::operator=(SQLiteStatement&& other) noexcept {
  if (this != &other) {
    Finalize();
    statement_ = std::exchange(other.statement_, nullptr);
    db_ = other.db_;
    resultCode_ = std::exchange(other.resultCode_, 0);
    bindIndex_ = std::exchange(other.bindIndex_, 1);
    sql_ = std::move(other.sql_);
  }
  return *this;
}

SQLiteStatement::~SQLiteStatement() {
  Finalize();
}

void SQLiteStatement::Finalize() {
  if (statement_ == nullptr) return;
  sqlite3_finalize(statement_);
  statement_ = nullptr;
  db_->SetResultCode(resultCode_);
}

void SQLiteStatement::Record(int code, const char* call) {
  resultCode_ = code;
  if (code == SQLITE_OK) return;
  LogMessage(LogCategory::kDatabases, "SQLITE[%s]: %s failed for '%s' - %s", db_->GetName().c_str(),
             call, sql_.c_str(), db_->GetErrorText(code).c_str());
}

void SQLiteStatement::LogBindFailure(const char* call) {
  LogMessage(LogCategory::kDatabases, "SQLITE[%s]: %s failed for '%s' (%d) - %s",
             db_->GetName().c_str(), call, sql_.c_str(), bindIndex_,
             db_->GetErrorText(resultCode_).c_str());
}

SQLiteStatement& SQLiteStatement::BindText(std::string_view text) {
  if (db_ == nullptr) return *this;
  resultCode_ = sqlite3_bind_text64(statement_, bindIndex_, text.data(), text.size(), SQLITE_STATIC,
                                    SQLITE_UTF8);
  if (resultCode_ != SQLITE_OK) LogBindFailure("sqlite3_bind_text_tstr");
  ++bindIndex_;
  return *this;
}

SQLiteStatement& SQLiteStatement::BindBlob(const void* data, size_t length) {
  if (db_ == nullptr) return *this;
  // A null pointer would bind NULL, which NOT NULL columns refuse; an empty
  // blob is a value.
  static const uint8_t kEmpty = 0;
  resultCode_ = sqlite3_bind_blob64(statement_, bindIndex_, length != 0 ? data : &kEmpty, length,
                                    SQLITE_STATIC);
  if (resultCode_ != SQLITE_OK) LogBindFailure("sqlite3_bind_blob");
  ++bindIndex_;
  return *this;
}

SQLiteStatement& SQLiteStatement::BindInt64(int64_t value) {
  if (db_ == nullptr) return *this;
  resultCode_ = sqlite3_bind_int64(statement_, bindIndex_, value);
  if (resultCode_ != SQLITE_OK) LogBindFailure("sqlite3_bind_int64");
  ++bindIndex_;
  return *this;
}

SQLiteStatement& SQLiteStatement::BindInt(int32_t value) {
  if (db_ == nullptr) return *this;
  resultCode_ = sqlite3_bind_int(statement_, bindIndex_, value);
  if (resultCode_ != SQLITE_OK) LogBindFailure("sqlite3_bind_int");
  ++bindIndex_;
  return *this;
}

SQLiteRow SQLiteStatement::Step() {
  if (resultCode_ != SQLITE_OK || statement_ == nullptr) return SQLiteRow();
  const int code = sqlite3_step(statement_);
  if (code == SQLITE_ROW) return SQLiteRow(statement_);
  if (code != SQLITE_DONE) {
    Record(code, "sqlite3_step");
    db_->SetResultCode(code);
  }
  return SQLiteRow();
}

void SQLiteStatement::StepAndReset() {
  if (db_ == nullptr) return;
  if (resultCode_ == SQLITE_OK && statement_ != nullptr) {
    const int code = sqlite3_step(statement_);
    if (code != SQLITE_ROW && code != SQLITE_DONE) Record(code, "sqlite3_step");
  }
  if (statement_ != nullptr) {
    // sqlite3_reset repeats the step's failure, already recorded. Cleared
    // bindings keep a later step from reading buffers the caller has freed.
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  bindIndex_ = 1;
  db_->SetResultCode(resultCode_);
}
