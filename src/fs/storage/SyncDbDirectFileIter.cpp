#include "fs/storage/SyncDbDirectFileIter.h"

#include <sqlite3.h>

#include <utility>

#include "logging/Log.h"

namespace {

// The fixed header of an entry's database image; an image always has more.
constexpr size_t kImageHeaderSize = 88;

// Holds a connection's mutex for a scope. In SQLite's serialized mode every
// step and every column read takes the connection's mutex; while the thread
// holds it already, each of them only re-enters it, which is far cheaper
// than taking it. A record is a step and four column reads per field. (The
// preload connections have no mutex at all, and the hold does nothing there.)
class ConnectionHold {
 public:
  explicit ConnectionHold(sqlite3_mutex* mutex) : mutex_(mutex) { sqlite3_mutex_enter(mutex_); }
  ~ConnectionHold() { sqlite3_mutex_leave(mutex_); }
  ConnectionHold(const ConnectionHold&) = delete;
  ConnectionHold& operator=(const ConnectionHold&) = delete;

 private:
  sqlite3_mutex* mutex_;
};

}  // namespace

bool SyncDb::DirectFileIter::PartialRow::Apply(int64_t field, ByteVector& value) {
  if (field == 0) {
    ASSERT_OR_REPORT(!hasPath);
    path.swap(value);
    hasPath = true;
    return valid && hasData;
  }
  if (field == 1) {
    ASSERT_OR_REPORT(!hasData);
    data.swap(value);
    hasData = true;
    // A field past the second that came first keeps the record out.
    valid = valid && data.size() > kImageHeaderSize;
    return valid && hasPath;
  }
  valid = false;
  return false;
}

void SyncDb::DirectFileIter::TakeRow(ByteVector& path, ByteVector& data) {
  row_.path.swap(path);
  row_.data.swap(data);
  row_.path.clear();
  row_.data.clear();
}

SyncDb::DirectFileIter::DirectFileIter(SQLite& connection)
    : statement_(connection, "SELECT pgno, cell, field, value FROM sqlite_dbdata") {
  if (connection.GetHandle() != nullptr)
    connectionMutex_ = sqlite3_db_mutex(connection.GetHandle());
  step_ = statement_.Step();
  cell_ = kNoCell;
  Advance();
}

void SyncDb::DirectFileIter::Advance() {
  const ConnectionHold hold(connectionMutex_);
  row_.Reset();
  if (cell_ != kNoCell) {
    // The row just returned ended on the field the statement is still on.
    cell_ = kNoCell;
    step_ = statement_.Step();
  }
  while (step_) {
    CellId cell;
    int64_t field = 0;
    // The hold above makes the blob's read without the mutex safe.
    step_.GetInt64(cell.first).GetInt64(cell.second).GetInt64(field).GetBlobHeld(spare_);
    bool complete = false;
    if (cell == cell_) {
      complete = row_.Apply(field, spare_);
    } else {
      // A record split across runs waits aside; it is rare, so only then
      // do buffers move in and out of the stash.
      if (row_.HoldsAny()) stash_[cell_] = std::exchange(row_, PartialRow());
      row_.Reset();
      cell_ = cell;
      auto stashed = stash_.find(cell);
      if (stashed != stash_.end()) {
        row_ = std::move(stashed->second);
        complete = row_.Apply(field, spare_);
        if (complete) stash_.erase(stashed);
      } else {
        complete = row_.Apply(field, spare_);
      }
    }
    if (complete) return;
    step_ = statement_.Step();
  }
  row_ = PartialRow();
  stash_.clear();
}
