#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct sqlite3;

// One SQLite connection and the result code of its most recent operation.
// While that code is not 0 the connection is in error: Exec and
// SQLiteTransaction refuse to run, and the owner turns the code into its
// folder error. A statement that finishes with code 0 sets it back to 0, so
// the code follows the most recent statement. Every failure is logged with
// the connection's name. One thread at a time (the owner's).
class SQLite {
 public:
  // Called when a transaction begun by SQLiteTransaction ends: committed, or
  // rolled back after its COMMIT failed.
  using TransactionEndHandler = std::function<void(bool committed)>;

  // Opens nothing yet; name is the file path and the tag of its log lines.
  explicit SQLite(std::string name) : name_(std::move(name)) {}
  SQLite(const SQLite&) = delete;
  SQLite& operator=(const SQLite&) = delete;
  ~SQLite();

  // Opens the file read-write, creating it readable by the agent's user
  // alone, and takes it for this connection only (exclusive locking) before
  // anything reads. Beneath a held folder root (FolderRoots) the database's
  // folder is opened beneath the root with no link followed and every file
  // of the connection is reached through that descriptor, in both opens.
  bool Open();
  // Opens with sqlite3_open_v2's flags and VFS (null: the default one).
  // uriParameters ("immutable=1"), when given, are passed with the name as a
  // "file:" URI.
  bool OpenV2(int flags, const char* vfs, const char* uriParameters = nullptr);
  // False when nothing was open. The result code stays as it was.
  bool Close();
  bool IsOpen() const { return db_ != nullptr; }
  // Frees the pages of the connection's cache that no statement holds
  // (sqlite3_db_release_memory); they are read again from the file when
  // needed.
  void ReleaseCacheMemory();

  bool HasError() const { return resultCode_ != 0; }
  int GetResultCode() const { return resultCode_; }
  void ClearError() { resultCode_ = 0; }
  void SetResultCode(int code) { resultCode_ = code; }
  // "DB error: <code> (<message>), OS error: <errno> (<text>)"; empty when
  // not in error.
  std::string GetErrorText() const { return GetErrorText(resultCode_); }
  // The same text for another code of this connection (a statement's).
  std::string GetErrorText(int code) const;

  // Runs sql, which returns no rows; refused (false, nothing logged) while in
  // error.
  bool Exec(const char* sql);
  bool Exec(const std::string& sql) { return Exec(sql.c_str()); }
  // Whether the schema lists a table of that name; the name is bound, never
  // written into the query. A failed query reads as "no".
  bool TableExists(const char* table);
  // Registers the page-order readers sqlite_dbdata and sqlite_dbptr over the
  // files table on this connection (unless in error; SQLiteDbData); the
  // result becomes the result code.
  void RegisterDbData();
  // Points SQLite's temporary files at the agent's storage folder. Once, at
  // start-up, before any database is opened.
  static void SetTempDirectory();
  // Whether the library serializes its calls itself (threadsafe mode 1).
  static bool IsThreadSafe();
  // Whether mode is one of SQLite's journal modes (any case): only such a
  // setting is written into a PRAGMA.
  static bool IsJournalModeName(const std::string& mode);

  const std::string& GetName() const { return name_; }
  sqlite3* GetHandle() const { return db_; }

  bool IsInTransaction() const { return inTransaction_; }
  void SetInTransaction(bool inTransaction) { inTransaction_ = inTransaction; }
  void SetTransactionEndHandler(TransactionEndHandler handler) {
    transactionEnd_ = std::move(handler);
  }
  void OnTransactionEnd(bool committed) const {
    if (transactionEnd_) transactionEnd_(committed);
  }

 private:
  bool AfterOpen(const char* call);
  bool HoldFolder(std::string* openName);
  void ReleaseFolder(bool connectionClosed);

  sqlite3* db_ = nullptr;
  const std::string name_;
  // Beneath a held folder root: the database's folder, held while the
  // connection is open; -1 elsewhere. Those of connections SQLite closes
  // only once their last statement goes stay open until the destructor.
  int folderFd_ = -1;
  std::vector<int> lingeringFolderFds_;
  int resultCode_ = 0;
  bool inTransaction_ = false;
  TransactionEndHandler transactionEnd_;
};
