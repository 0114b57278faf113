#include "fs/storage/SQLiteTransaction.h"

#include "fs/storage/SQLite.h"

SQLiteTransaction::SQLiteTransaction(SQLite& db) : db_(db) {
  begun_ = db_.Exec("BEGIN TRANSACTION");
  open_ = true;
}

bool SQLiteTransaction::End() {
  if (!open_) return begun_;
  open_ = false;
  if (!begun_) return false;
  return db_.Exec("COMMIT TRANSACTION");
}
