#include "fs/storage/SyncDbDirectFileIter.h"

#include "logging/Log.h"

namespace {

// The fixed header of an entry's database image; an image always has more.
constexpr size_t kImageHeaderSize = 88;

}  // namespace

bool SyncDb::DirectFileIter::PartialRow::Apply(int64_t field, ByteVector& value) {
  if (field == 0) {
    ASSERT_OR_REPORT(!path.has_value());
    path = std::move(value);
    return valid && data.has_value();
  }
  if (field == 1) {
    ASSERT_OR_REPORT(!data.has_value());
    data = std::move(value);
    // A field past the second that came first keeps the record out.
    valid = valid && data->size() > kImageHeaderSize;
    return valid && path.has_value();
  }
  valid = false;
  return false;
}

SyncDb::DirectFileIter::DirectFileIter(SQLite& connection)
    : statement_(connection, "SELECT pgno, cell, field, value FROM sqlite_dbdata") {
  step_ = statement_.Step();
  cell_ = kNoCell;
  Advance();
}

void SyncDb::DirectFileIter::Advance() {
  row_ = PartialRow();
  if (cell_ != kNoCell) {
    // The row just returned ended on the field the statement is still on.
    cell_ = kNoCell;
    step_ = statement_.Step();
  }
  ByteVector value;
  while (step_) {
    CellId cell;
    int64_t field = 0;
    step_.GetInt64(cell.first).GetInt64(cell.second).GetInt64(field).GetBlob(value);
    bool complete = false;
    if (cell == cell_) {
      complete = row_.Apply(field, value);
    } else {
      if (row_.HoldsAny()) stash_[cell_] = std::move(row_);
      row_ = PartialRow();
      cell_ = cell;
      auto stashed = stash_.find(cell);
      if (stashed != stash_.end()) {
        row_ = std::move(stashed->second);
        complete = row_.Apply(field, value);
        if (complete) stash_.erase(stashed);
      } else {
        complete = row_.Apply(field, value);
      }
    }
    if (complete) return;
    step_ = statement_.Step();
  }
  row_ = PartialRow();
  stash_.clear();
}
