#pragma once

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "core/ErrorInfo.h"

// A folder's stored error values by id, as the entries' file-system error
// records name them. Held in memory; the folder database keeps them across
// runs. Any thread: every operation takes mutex_.
class ErrorStorage {
 public:
  // (id, stored error) for an error value that carries something: a code, a
  // system error or an HTTP status outside 200-299; (-1, empty) otherwise.
  std::pair<int32_t, ErrorInfo> Add(const ErrorInfo& error);
  // The error stored under id, or an empty value.
  ErrorInfo Get(int32_t id) const;

 private:
  mutable std::mutex mutex_;
  std::vector<ErrorInfo> errors_;
};
