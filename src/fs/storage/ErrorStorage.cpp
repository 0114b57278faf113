#include "fs/storage/ErrorStorage.h"

std::pair<int32_t, ErrorInfo> ErrorStorage::Add(const ErrorInfo& error) {
  if (!error.IsError()) return {-1, ErrorInfo()};
  std::lock_guard<std::mutex> lock(mutex_);
  errors_.push_back(error);
  return {static_cast<int32_t>(errors_.size() - 1), error};
}

ErrorInfo ErrorStorage::Get(int32_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (id < 0 || static_cast<size_t>(id) >= errors_.size()) return ErrorInfo();
  return errors_[static_cast<size_t>(id)];
}
