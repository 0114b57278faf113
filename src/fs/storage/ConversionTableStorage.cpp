#include "fs/storage/ConversionTableStorage.h"

#include "logging/Log.h"

int64_t ConversionTableStorage::Get(uint32_t row, uint32_t index, uint32_t column) const {
  if (row > kAclRow) ASSERT_FATAL();
  std::lock_guard<std::mutex> lock(mutex_);
  const std::vector<Column>& columns = rows_[row];
  if (column >= columns.size() || index >= columns[column].size()) return -1;
  return columns[column][index];
}

bool ConversionTableStorage::Set(uint32_t row, uint32_t column, uint32_t value, uint32_t index) {
  if (row > kAclRow) ASSERT_FATAL();
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Column>& columns = rows_[row];
  if (column >= columns.size()) columns.resize(size_t{column} + 1);
  Column& mapping = columns[column];
  if (index > mapping.size()) return false;
  if (index == mapping.size()) mapping.push_back(-1);
  mapping[index] = value;
  return true;
}
