#pragma once

class SQLite;

// BEGIN at construction, COMMIT at End or at the end of the scope. Only the
// outermost scope on a connection begins and commits; on a connection in
// error nothing runs. A failure inside the transaction does not stop the
// COMMIT, and its code is still the connection's afterwards. A COMMIT that
// fails is rolled back and its code kept, so callers see the failure. The
// connection's thread.
class SQLiteTransaction {
 public:
  explicit SQLiteTransaction(SQLite& db);
  SQLiteTransaction(const SQLiteTransaction&) = delete;
  SQLiteTransaction& operator=(const SQLiteTransaction&) = delete;
  ~SQLiteTransaction() { End(); }

  // Commits now, when this scope began the transaction. False when the
  // transaction did not begin here, was refused or its COMMIT failed.
  bool End();
  bool HasBegun() const { return began_; }

 private:
  SQLite& db_;
  bool began_ = false;
  bool ended_ = false;
  bool committed_ = false;
};
