/*
 * Keeps two rows of columns of 32-bit ids in memory, each column paired with a list hash, and
 * moves them to and from the folder database. Set fills a column, VerifyTable either records the
 * confirmed hash or empties the column, and SaveTable queues hash and ids as one value. Load takes
 * such values apart again, so the two must agree on the layout. Methods ending in Locked expect
 * mutex_ to be held already.
 */
#include "fs/storage/ConversionTableStorage.h"

#include <string>

#include "core/FolderKey.h"
#include "core/HashProvider.h"
#include "fs/ShareContext.h"
#include "fs/storage/FSAclStorage.h"
#include "fs/storage/IdStorageRows.h"
#include "fs/storage/PeerIDStorage.h"
#include "fs/storage/SyncDb.h"
#include "logging/Log.h"

namespace {

constexpr size_t kIdSize = 4;

// Shifting byte by byte gives the same number on any host: 01 02 00 00 reads as 513, and
// AppendLE32 turns 513 back into those bytes.
uint32_t ReadLE32(const unsigned char* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

void AppendLE32(ByteVector& out, uint32_t number) {
  for (size_t i = 0; i < kIdSize; ++i) out.push_back(static_cast<unsigned char>(number >> (8 * i)));
}

}  // namespace

ConversionTableStorage::ConversionTableStorage(std::shared_ptr<FolderKey> key, SyncDb* db,
                                               size_t digestLength)
    : key_(std::move(key)), db_(db) {
  const HashProvider& provider =
      key_ != nullptr ? key_->GetHashProvider() : HashProvider::ForAlgorithm(2);
  digestLength_ = digestLength != 0 ? digestLength : provider.GetDigestSize();
  emptyListHash_.resize(provider.GetDigestSize());
  // Finishing a tree hash that was fed nothing gives the hash of a list without ids. If that
  // fails, the value is left empty.
  if (!provider.CreateTreeHash()->Final(emptyListHash_.data(), emptyListHash_.size())) {
    emptyListHash_.clear();
  }
}

void ConversionTableStorage::SetDb(SyncDb* db) {
  std::lock_guard<std::mutex> lock(mutex_);
  db_ = db;
}

ByteVector ConversionTableStorage::MakeKey(uint32_t row, uint32_t column) {
  // The column fills the high half and the row the low half, so row 1 of column 3 is
  // 0x0000000300000001. Load splits the number the same way.
  return IdStorageRows::MakeKey64(uint64_t{column} << 32 | row);
}

void ConversionTableStorage::CheckRow(uint32_t row) {
  // rows_ has exactly two elements, so this check must come before any indexing by row.
  if (row > kAclRow) ASSERT_FATAL();
}

const ConversionTableStorage::Column* ConversionTableStorage::FindLocked(uint32_t row,
                                                                         uint32_t column) const {
  const Row& columns = rows_[row];
  return column < columns.size() ? columns[column].get() : nullptr;
}

ConversionTableStorage::Column& ConversionTableStorage::GetColumnLocked(uint32_t row,
                                                                        uint32_t column) {
  Row& columns = rows_[row];
  // The sum is made in size_t because column + 1 in 32 bits would wrap to 0 for the highest column
  // number. Skipped columns stay null and cost one pointer each.
  if (column >= columns.size()) columns.resize(size_t{column} + 1);
  std::unique_ptr<Column>& slot = columns[column];
  if (slot == nullptr) slot = std::make_unique<Column>(Column{{}, emptyListHash_});
  return *slot;
}

void ConversionTableStorage::ResetLocked(Column& column) const {
  column.ids.clear();
  column.listHash = emptyListHash_;
}

int64_t ConversionTableStorage::Get(uint32_t row, uint32_t position, uint32_t column) const {
  CheckRow(row);
  std::lock_guard<std::mutex> lock(mutex_);
  const Column* found = FindLocked(row, column);
  // The 64-bit result keeps -1 distinct from every stored id, 0xFFFFFFFF included.
  if (found == nullptr || position >= found->ids.size()) return -1;
  return found->ids[position];
}

bool ConversionTableStorage::Set(uint32_t row, uint32_t column, uint32_t localId,
                                 uint32_t position) {
  CheckRow(row);
  std::lock_guard<std::mutex> lock(mutex_);
  Column& target = GetColumnLocked(row, column);
  // A column of three ids accepts positions 0 to 3, where 3 appends; 4 would leave a hole and is
  // refused. listHash is not touched here, so it describes the new ids only after VerifyTable has
  // matched them.
  if (position > target.ids.size()) {
    ASSERT_FAILED();
    return false;
  }
  if (position == target.ids.size()) {
    target.ids.push_back(localId);
  } else {
    target.ids[position] = localId;
  }
  return true;
}

std::pair<int32_t, ByteVector> ConversionTableStorage::GetTableInfo(uint32_t row,
                                                                      uint32_t column) {
  CheckRow(row);
  std::lock_guard<std::mutex> lock(mutex_);
  const Column* found = FindLocked(row, column);
  if (found == nullptr) return {-1, emptyListHash_};
  return {static_cast<int32_t>(found->ids.size()) - 1, found->listHash};
}

bool ConversionTableStorage::VerifyTable(const ShareContext& share, uint32_t row, uint32_t column,
                                         const ByteVector& hash) {
  CheckRow(row);
  std::lock_guard<std::mutex> lock(mutex_);
  // A missing column is created and checked as an empty list. Without the storage that belongs to
  // the row, own stays empty and the check fails.
  Column& checked = GetColumnLocked(row, column);
  ByteVector own;
  if (row == kOwnerRow && share.peerIds != nullptr) {
    own = share.peerIds->HashOfIndexes(checked.ids);
  } else if (row == kAclRow && share.acls != nullptr) {
    own = share.acls->HashOfIds(checked.ids);
  }
  // An empty hash is a list naming ids the storages do not have: it must
  // not match a peer's empty hash either.
  if (!own.empty() && own == hash) {
    checked.listHash = hash;
    return true;
  }
  // Only memory is reset; a row queued earlier for this column is not changed here.
  ResetLocked(checked);
  return false;
}

void ConversionTableStorage::SaveTable(uint32_t row, uint32_t column) {
  CheckRow(row);
  std::lock_guard<std::mutex> lock(mutex_);
  const Column* written = FindLocked(row, column);
  if (db_ == nullptr || written == nullptr) return;
  // The hash goes first and the ids follow in position order, so two ids after a 32-byte hash make
  // a 40-byte value.
  ByteVector value = written->listHash;
  value.reserve(value.size() + written->ids.size() * kIdSize);
  for (uint32_t id : written->ids) AppendLE32(value, id);
  db_->QueueKeyValueChange(SyncDb::kConversionTable, MakeKey(row, column), std::move(value));
}

bool ConversionTableStorage::Load() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (db_ == nullptr) return false;
  struct StoredRow {
    uint32_t row;
    uint32_t column;
    ByteVector value;
  };
  // Rows are gathered before any column is made, because the column limit depends on how many
  // there are. With three rows the limit is 65539, so column 65538 is still accepted.
  std::vector<StoredRow> stored;
  bool damaged = false;
  IdStorageRows::ForEachRow(
      *db_, SyncDb::kConversionTable, [&](const ByteVector& key, const ByteVector& value) {
        uint64_t number = 0;
        if (!IdStorageRows::ReadKey64(key, number)) {
          ASSERT_FAILED();
          damaged = true;
          return;
        }
        stored.push_back(
            {static_cast<uint32_t>(number), static_cast<uint32_t>(number >> 32), value});
      });
  // Columns are bounded by what the table can name, so a damaged row cannot
  // make the load create millions of placeholder columns.
  const uint64_t columnLimit = uint64_t{stored.size()} + kMaxColumnsBeyondRows;
  for (const StoredRow& entry : stored) {
    // Testing the whole size for a multiple of 4 leaves whole ids behind the hash only while
    // digestLength_ is itself a multiple of 4, as SHA-256's 32 is. A value of exactly
    // digestLength_ bytes is a valid empty list.
    if (entry.row > kAclRow || entry.value.size() % kIdSize != 0 ||
        entry.value.size() < digestLength_) {
      ASSERT_FAILED();
      continue;
    }
    if (entry.column >= columnLimit) {
      ASSERT_FAILED();
      damaged = true;
      continue;
    }
    Column& column = GetColumnLocked(entry.row, entry.column);
    column.listHash = ByteVector(entry.value.data(), digestLength_);
    // A column already in memory is replaced by the stored one, not appended to.
    column.ids.clear();
    for (size_t offset = digestLength_; offset < entry.value.size(); offset += kIdSize) {
      column.ids.push_back(ReadLE32(entry.value.data() + offset));
    }
  }
  // Unreadable keys and columns past the limit are reported once, after the good rows have been
  // loaded. A malformed value or row number does not set the flag.
  if (damaged) IdStorageRows::ReportDamagedTable(*db_);
  return db_->HasError() == 0;
}
