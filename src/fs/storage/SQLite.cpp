/*
 * Wraps one sqlite3 handle together with the result code that gates later work. Both opens take
 * the same path: HoldFolder picks the name to open and may keep a folder descriptor, SQLite opens
 * that name, and AfterOpen checks the result and sets up the connection. Close undoes this in
 * reverse, passing the descriptor to ReleaseFolder last. Exec and RegisterDbData do nothing while
 * a code other than 0 stands, so an earlier failure stays visible until it is cleared or replaced.
 */
#include "fs/storage/SQLite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>

#include "core/Settings.h"
#include "fs/storage/SQLiteDbData.h"
#include "fs/storage/SQLiteStatement.h"
#include "fs/storage/SQLiteVFS.h"
#include "fs/util/OsFile.h"
#include "logging/Log.h"
#include "util/FormatArgs.h"
#include "util/linux/FolderRoots.h"
#include "util/linux/SyncPlatformAPI.h"

namespace {

// The name as a "file:" URI with the given query: every byte outside the
// unreserved set and '/' is percent-encoded, so '?', '#' and '%' in a path
// stay part of it.
std::string MakeUri(const std::string& path, const char* query) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string uri = path.compare(0, 1, "/") == 0 ? "file://" : "file:";
  // Unsigned, because a byte above 127 held as a negative char would index kDigits out of range
  // below.
  for (const unsigned char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '/' || c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kDigits[c >> 4];
      uri += kDigits[c & 0xF];
    }
  }
  uri += '?';
  uri += query;
  return uri;
}

}  // namespace

SQLite::~SQLite() {
  // Runs before the loop because it may add the current folder descriptor to the list.
  Close();
  for (const int fd : lingeringFolderFds_) close(fd);
}

// True has two outcomes, which callers tell apart by folderFd_: still -1 with the plain name, or
// set with a name that goes through the descriptor.
bool SQLite::HoldFolder(std::string* openName) {
  *openName = name_;
  int fd = -1;
  if (!FolderRoots::OpenParentDirectory(name_.c_str(), &fd)) return true;
  if (fd < 0) {
    // Copied first, since later calls may overwrite errno.
    const int error = errno;
    resultCode_ = SQLITE_CANTOPEN;
    LogMessage(LogCategory::kDatabases,
               "SQLITE[%s]: its folder cannot be opened beneath the folder's root - %d (%s)",
               name_.c_str(), error, SyncPlatformAPI::ErrorToString(error).c_str());
    return false;
  }
  const int registered = SQLiteVFS::InitOnce();
  // This success code is not 0, so it is compared here and not stored: in resultCode_ it would
  // read as an error.
  if (registered != SQLITE_OK_LOAD_PERMANENTLY) {
    close(fd);
    resultCode_ = registered;
    LogMessage(LogCategory::kDatabases, "SQLITE[%s]: SQLiteVFS::Init failed - %d", name_.c_str(),
               registered);
    return false;
  }
  folderFd_ = fd;
  // For "/a/b/files.db" and descriptor 7, the prefix is followed by "7/files.db".
  const size_t slash = name_.rfind('/');
  FormatString(*openName, "%s%d/%s", SQLiteVFS::kDescriptorPrefix, fd,
               name_.c_str() + (slash == std::string::npos ? 0 : slash + 1));
  return true;
}

void SQLite::ReleaseFolder(bool connectionClosed) {
  if (folderFd_ < 0) return;
  // A connection left open for its statements still names its files
  // through this number.
  if (connectionClosed) {
    close(folderFd_);
  } else {
    // Once closed, the number could be reused, and the connection's paths would then lead into
    // another folder.
    lingeringFolderFds_.push_back(folderFd_);
  }
  folderFd_ = -1;
}

bool SQLite::Open() {
  if (db_ != nullptr) {
    ASSERT_FAILED();
    Close();
  }
  resultCode_ = 0;
  std::string openName;
  if (!HoldFolder(&openName)) return false;
  // SQLite would create the file with the process's mask; its -wal and -shm
  // take the database file's mode.
  const int descriptor = OsFile::OpenRaw(name_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // Only the file's creation matters here; if it failed, the open below reports the error. It
  // comes before SQLite's open because closing any descriptor of a file drops the process's POSIX
  // locks on it.
  if (descriptor >= 0) close(descriptor);
  if (folderFd_ >= 0) {
    resultCode_ = sqlite3_open_v2(openName.c_str(), &db_,
                                  SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                                  SQLiteVFS::kBeneathName);
    return AfterOpen("sqlite3_open_v2");
  }
  resultCode_ = sqlite3_open(name_.c_str(), &db_);
  return AfterOpen("sqlite3_open");
}

bool SQLite::OpenV2(int flags, const char* vfs, const char* uriParameters) {
  if (db_ != nullptr) {
    ASSERT_FAILED();
    Close();
  }
  resultCode_ = 0;
  std::string openName;
  if (!HoldFolder(&openName)) return false;
  if (folderFd_ >= 0) {
    flags |= SQLITE_OPEN_NOFOLLOW;
    // A VFS named by the caller is kept, and receives the descriptor form of the name.
    if (vfs == nullptr) vfs = SQLiteVFS::kBeneathName;
  }
  if (uriParameters != nullptr) {
    resultCode_ = sqlite3_open_v2(MakeUri(openName, uriParameters).c_str(), &db_,
                                  flags | SQLITE_OPEN_URI, vfs);
  } else {
    resultCode_ = sqlite3_open_v2(openName.c_str(), &db_, flags, vfs);
  }
  return AfterOpen("sqlite3_open_v2");
}

// After a failure the handle and the folder descriptor stay held until Close.
bool SQLite::AfterOpen(const char* call) {
  if (resultCode_ != SQLITE_OK) {
    // The handle SQLite gives even then holds the message; it goes at Close.
    LogMessage(LogCategory::kDatabases, "SQLITE[%s]: %s failed - %s", name_.c_str(), call,
               GetErrorText().c_str());
    return false;
  }
  // Later codes may carry detail above the low byte: 266 is a read failure whose primary code is
  // 266 & 0xFF = 10.
  sqlite3_extended_result_codes(db_, 1);
  if (!sqlite3_db_readonly(db_, "main")) {
    // Outside the result-code rule: a database the agent writes is its alone
    // while open. Failure here only means shared locking.
    sqlite3_exec(db_, "PRAGMA locking_mode=EXCLUSIVE", nullptr, nullptr, nullptr);
  }
  return true;
}

bool SQLite::Close() {
  if (db_ == nullptr) return false;
  // _v2: statements a caller still holds are finalised later without
  // leaking the connection.
  const bool closes = sqlite3_next_stmt(db_, nullptr) == nullptr;
  // The handle may be gone after this call, so the statement check had to come first.
  sqlite3_close_v2(db_);
  db_ = nullptr;
  // Follows SQLite's close, which may still reach the -wal file through the descriptor.
  ReleaseFolder(closes);
  inTransaction_ = false;
  return true;
}

void SQLite::ReleaseCacheMemory() {
  if (db_ != nullptr) sqlite3_db_release_memory(db_);
}

std::string SQLite::GetErrorText(int code) const {
  const int systemError = db_ != nullptr ? sqlite3_system_errno(db_) : 0;
  std::string text;
  if (code == 0) return text;
  // With a handle, the message is the connection's latest, whatever code was passed; without one,
  // it is the general text for the code.
  const char* message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
  FormatString(text, "DB error: %d (%s), OS error: %d (%s)", code, message, systemError,
               SyncPlatformAPI::ErrorToString(systemError).c_str());
  return text;
}

bool SQLite::Exec(const char* sql) {
  if (HasError()) return false;
  // Without a handle the misuse code is stored too, so further calls are refused until it is
  // cleared.
  resultCode_ = db_ != nullptr ? sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) : SQLITE_MISUSE;
  if (resultCode_ != SQLITE_OK) {
    LogMessage(LogCategory::kDatabases, "SQLITE[%s]: sqlite3_exec failed for '%s' - %s",
               name_.c_str(), sql, GetErrorText().c_str());
    return false;
  }
  return true;
}

bool SQLite::TableExists(const char* table) {
  std::string name;
  {
    // The comparison is case-sensitive, and views and indexes do not count.
    SQLiteStatement query(*this, "SELECT name FROM sqlite_master WHERE type='table' AND name=?");
    query.BindText(table).Step().GetText(name);
  }
  return !name.empty();
}

void SQLite::RegisterDbData() {
  if (HasError()) return;
  // The files table is the one read in page order at start-up.
  resultCode_ = db_ != nullptr ? SQLiteDbData::Register(db_, "files") : SQLITE_MISUSE;
}

void SQLite::SetTempDirectory() {
  char* previous = sqlite3_temp_directory;
  // Allocated by SQLite because SQLite may free it itself. The old string is freed only after the
  // pointer has moved on.
  sqlite3_temp_directory = sqlite3_mprintf("%s", Settings::GetStoragePath().c_str());
  sqlite3_free(previous);
}

bool SQLite::IsThreadSafe() {
  // Mode 2 (multi-thread) also gives false: there, callers must not share a connection between
  // threads at once.
  return sqlite3_threadsafe() == 1;
}

bool SQLite::IsJournalModeName(const std::string& mode) {
  for (const char* name : {"DELETE", "TRUNCATE", "PERSIST", "MEMORY", "WAL", "OFF"}) {
    // The whole name must match: "wal" passes, "WAL;" does not.
    if (strcasecmp(mode.c_str(), name) == 0) return true;
  }
  return false;
}
