#include "fs/storage/SQLiteRow.h"

#include <sqlite3.h>

#include <cstring>

SQLiteRow& SQLiteRow::GetBlob(ByteVector& out) {
  if (statement_ == nullptr) return *this;
  const int column = column_++;
  const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(statement_, column));
  const auto length = static_cast<size_t>(sqlite3_column_bytes(statement_, column));
  // Every byte is written next: zeroing them first would only double the
  // writes of a large read (the start-up load takes each row this way).
  out.ResizeForOverwrite(length);
  if (length != 0) std::memcpy(out.data(), data, length);
  return *this;
}

SQLiteRow& SQLiteRow::GetBlobHeld(ByteVector& out) {
  if (statement_ == nullptr) return *this;
  // An unprotected value: safe to read only under the connection's mutex,
  // which the caller holds.
  sqlite3_value* value = sqlite3_column_value(statement_, column_++);
  const auto* data = static_cast<const uint8_t*>(sqlite3_value_blob(value));
  const auto length = static_cast<size_t>(sqlite3_value_bytes(value));
  out.ResizeForOverwrite(length);
  if (length != 0) std::memcpy(out.data(), data, length);
  return *this;
}

SQLiteRow& SQLiteRow::GetText(std::string& out) {
  if (statement_ == nullptr) return *this;
  const int column = column_++;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  if (text == nullptr) {
    out.clear();
  } else {
    out.assign(text, static_cast<size_t>(sqlite3_column_bytes(statement_, column)));
  }
  return *this;
}

SQLiteRow& SQLiteRow::GetInt64(int64_t& out) {
  if (statement_ != nullptr) out = sqlite3_column_int64(statement_, column_++);
  return *this;
}

SQLiteRow& SQLiteRow::GetInt64(uint64_t& out) {
  if (statement_ != nullptr)
    out = static_cast<uint64_t>(sqlite3_column_int64(statement_, column_++));
  return *this;
}

SQLiteRow& SQLiteRow::GetInt(int32_t& out) {
  if (statement_ != nullptr) out = sqlite3_column_int(statement_, column_++);
  return *this;
}

SQLiteRow& SQLiteRow::GetInt(uint32_t& out) {
  if (statement_ != nullptr) out = static_cast<uint32_t>(sqlite3_column_int(statement_, column_++));
  return *this;
}
