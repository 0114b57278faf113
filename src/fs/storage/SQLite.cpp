#include "fs/storage/SQLite.h"

#include <sqlite3.h>

#include "fs/storage/SQLiteStatement.h"

SQLite::~SQLite() {
  Close();
}

bool SQLite::Open(const std::string& path) {
  Close();
  name_ = path;
  resultCode_ = 0;
  const int code =
      sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (code != SQLITE_OK) {
    resultCode_ = code;
    // A failed open still gives a handle, which only tells the error.
    sqlite3_close(db_);
    db_ = nullptr;
    return false;
  }
  return Exec("PRAGMA locking_mode=EXCLUSIVE");
}

void SQLite::Close() {
  if (db_ == nullptr) return;
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

bool SQLite::Exec(const char* sql) {
  if (db_ == nullptr) {
    resultCode_ = SQLITE_MISUSE;
    return false;
  }
  const int code = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (code != SQLITE_OK) {
    resultCode_ = code;
    return false;
  }
  return true;
}

bool SQLite::CheckTableExists(std::string_view table, bool& exists) {
  exists = false;
  SQLiteStatement statement(*this, "SELECT name FROM sqlite_master WHERE type='table' AND name=?");
  if (!statement.IsPrepared() || !statement.BindText(1, table)) return false;
  exists = statement.Step();
  return !HasError();
}

std::string SQLite::GetLastErrorText() const {
  if (db_ == nullptr) return sqlite3_errstr(resultCode_);
  return sqlite3_errmsg(db_);
}
