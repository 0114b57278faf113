/*
 * Converts between numbers and little-endian row keys, and walks or condemns a table on behalf of
 * the storages. The key width follows from the argument's type, so 258 becomes 02 01 00 00 as a
 * 32-bit id and has four more zero bytes as a 64-bit key.
 */
#include "fs/storage/IdStorageRows.h"

#include <sqlite3.h>

namespace IdStorageRows {

namespace {

template <class T>
ByteVector KeyOf(T number) {
  uint8_t bytes[sizeof(T)];
  for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<uint8_t>(number >> (8 * i));
  return ByteVector(bytes, sizeof(T));
}

template <class T>
bool NumberOf(const ByteVector& key, T& number) {
  if (key.size() != sizeof(T)) return false;
  number = 0;
  // The cast comes before the shift, since a byte promoted to int could not be shifted by 32 or
  // more.
  for (size_t i = 0; i < sizeof(T); ++i) number |= static_cast<T>(key.data()[i]) << (8 * i);
  return true;
}

}  // namespace

ByteVector MakeKey(uint32_t id) {
  return KeyOf(id);
}

ByteVector MakeKey64(uint64_t key) {
  return KeyOf(key);
}

bool ReadKey(const ByteVector& key, uint32_t& id) {
  return NumberOf(key, id);
}

bool ReadKey64(const ByteVector& key, uint64_t& number) {
  return NumberOf(key, number);
}

void ForEachRow(SyncDb& db, SyncDb::KeyValueTable table,
                const std::function<void(const ByteVector& key, const ByteVector& value)>& visit) {
  for (SyncDb::KeyValueIter row = db.LoadKeyValues(table); !row.AtEnd(); row.Next()) {
    visit(row.Key(), row.Value());
  }
}

void ReportDamagedTable(SyncDb& db) {
  db.GetMainDb().SetResultCode(SQLITE_CORRUPT);
}

}  // namespace IdStorageRows
