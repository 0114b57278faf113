#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct sqlite3;

// One SQLite connection with its last result: every call that fails records
// SQLite's result code, which stays until ClearError, so a run of statements
// can be checked once at its end. One thread at a time (the owner's).
class SQLite {
 public:
  SQLite() = default;
  SQLite(const SQLite&) = delete;
  SQLite& operator=(const SQLite&) = delete;
  ~SQLite();

  // Opens (creating) the database at path for reading and writing and takes
  // it for this connection alone (exclusive locking), before anything reads.
  // False, with the result code kept, on failure.
  bool Open(const std::string& path);
  void Close();
  bool IsOpen() const { return db_ != nullptr; }

  // Runs every statement of sql; false on the first failure.
  bool Exec(const char* sql);
  // Whether a table of that name exists; false when the question itself
  // fails. The name is bound, never written into the statement.
  bool CheckTableExists(std::string_view table, bool& exists);

  bool HasError() const { return resultCode_ != 0; }
  void ClearError() { resultCode_ = 0; }
  int GetResultCode() const { return resultCode_; }
  // The database's path, as opened.
  const std::string& GetName() const { return name_; }
  // SQLite's text for the last failure of this connection.
  std::string GetLastErrorText() const;

  // Records a failure of a statement on this connection.
  void SetResultCode(int code) { resultCode_ = code; }
  sqlite3* GetHandle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
  std::string name_;
  int resultCode_ = 0;
};
