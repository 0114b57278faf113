#include "fs/storage/SyncDbDirectFileIter.h"

#include <utility>

#include "logging/Log.h"

namespace {

// The fixed header of an entry's database image; an image always has more.
constexpr size_t kImageHeaderSize = 88;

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
  step_ = statement_.Step();
  cell_ = kNoCell;
  Advance();
}

void SyncDb::DirectFileIter::Advance() {
  row_.Reset();
  if (cell_ != kNoCell) {
    // The row just returned ended on the field the statement is still on.
    cell_ = kNoCell;
    step_ = statement_.Step();
  }
  while (step_) {
    CellId cell;
    int64_t field = 0;
    step_.GetInt64(cell.first).GetInt64(cell.second).GetInt64(field).GetBlob(spare_);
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
