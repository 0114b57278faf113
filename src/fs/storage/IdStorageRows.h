#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "fs/storage/SyncDb.h"
#include "logging/Log.h"
#include "util/ByteVector.h"

// What the folder's id storages share about their key/value rows: the 4-byte
// little-endian id keys, reading a table into id order, and telling the folder
// that a table holds rows this agent did not write. Used under the calling
// storage's mutex.
namespace IdStorageRows {

// Ids are handed to callers as signed 32-bit numbers (-1 meaning none), so a
// stored id above this was never handed out: the row is damaged.
inline constexpr uint32_t kMaxId = 0x7FFFFFFE;

// How a storage judges one stored value.
enum class RowCheck {
  kTaken,    // decoded into the slot
  kSkipped,  // left out with a non-fatal assertion; the table is still sound
  kDamaged,  // left out with a non-fatal assertion, and the folder is told
};

ByteVector MakeKey(uint32_t id);
ByteVector MakeKey64(uint64_t key);
// The key's number when it has exactly sizeof(T) bytes.
bool ReadKey(const ByteVector& key, uint32_t& id);
bool ReadKey64(const ByteVector& key, uint64_t& number);

// Calls visit(key, value) for every row of the table, in the database's order.
// Nothing when the database is in error.
void ForEachRow(SyncDb& db, SyncDb::KeyValueTable table,
                const std::function<void(const ByteVector& key, const ByteVector& value)>& visit);

// A table that holds rows the agent never writes is a damaged database: the
// folder shows its database error (the main connection's code becomes
// SQLITE_CORRUPT), while the agent goes on with the rows that made sense.
void ReportDamagedTable(SyncDb& db);

// Reads a table of id rows into id order. decode(value, T&) judges each
// value; a later row of the same id replaces an earlier one. A key that is not
// 4 bytes, or an id above kMaxId, is damage. Returns the rows taken and tells
// the database when anything was damaged.
template <class T, class Decode>
std::map<uint32_t, T> ReadById(SyncDb& db, SyncDb::KeyValueTable table, Decode&& decode) {
  std::map<uint32_t, T> rows;
  bool damaged = false;
  ForEachRow(db, table, [&](const ByteVector& key, const ByteVector& value) {
    uint32_t id = 0;
    if (!ReadKey(key, id) || id > kMaxId) {
      ASSERT_FAILED();
      damaged = true;
      return;
    }
    T decoded{};
    switch (decode(value, decoded)) {
      case RowCheck::kTaken:
        rows[id] = std::move(decoded);
        return;
      case RowCheck::kDamaged:
        damaged = true;
        [[fallthrough]];
      case RowCheck::kSkipped:
        ASSERT_FAILED();
        return;
    }
  });
  if (damaged) ReportDamagedTable(db);
  return rows;
}

// Where a load's rows leave the first gap in a table that already holds
// count entries: the first id at or above count that no row holds, when some
// row lies beyond it. Rows at or above the gap are dropped by the load.
template <class T>
std::optional<uint32_t> FindFirstGap(const std::map<uint32_t, T>& rows, uint32_t count) {
  uint32_t next = count;
  for (auto row = rows.lower_bound(count); row != rows.end(); ++row, ++next) {
    if (row->first != next) return next;
  }
  return std::nullopt;
}

}  // namespace IdStorageRows
