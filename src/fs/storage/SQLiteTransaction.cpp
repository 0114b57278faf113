#include "fs/storage/SQLiteTransaction.h"

#include <sqlite3.h>

#include "fs/storage/SQLite.h"

SQLiteTransaction::SQLiteTransaction(SQLite& db) : db_(db) {
  if (db_.HasError() || db_.IsInTransaction()) return;
  began_ = db_.Exec("BEGIN");
  db_.SetInTransaction(began_);
}

bool SQLiteTransaction::End() {
  if (!began_ || ended_) return committed_;
  ended_ = true;
  // The COMMIT runs whatever failed inside; that failure's code survives it.
  const int earlier = db_.GetResultCode();
  db_.ClearError();
  committed_ = db_.Exec("COMMIT");
  if (committed_) {
    db_.SetResultCode(earlier);
  } else if (db_.GetHandle() != nullptr && !sqlite3_get_autocommit(db_.GetHandle())) {
    // A COMMIT that failed (a full disk) leaves the transaction open; nothing
    // of it may reach the file later, half applied.
    sqlite3_exec(db_.GetHandle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
  db_.SetInTransaction(false);
  db_.OnTransactionEnd(committed_);
  return committed_;
}
