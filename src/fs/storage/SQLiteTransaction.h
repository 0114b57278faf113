#pragma once

class SQLite;

// Begins a transaction on construction and commits it at End or when it goes
// out of scope; a failed commit is recorded on the connection. The
// connection's thread.
class SQLiteTransaction {
 public:
  explicit SQLiteTransaction(SQLite& db);
  SQLiteTransaction(const SQLiteTransaction&) = delete;
  SQLiteTransaction& operator=(const SQLiteTransaction&) = delete;
  ~SQLiteTransaction() { End(); }

  // Commits; false when the commit (or the begin) failed.
  bool End();

 private:
  SQLite& db_;
  bool open_ = false;
  bool begun_ = false;
};
