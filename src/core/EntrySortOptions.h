#pragma once

#include <cstdint>

// The order of the entry controller's listings: folders first, then (with
// localFirst) what is on disk, then by the key: 0 path, 1 size, 2 time.
struct EntrySortOptions {
  static constexpr int32_t kByName = 0;
  static constexpr int32_t kBySize = 1;
  static constexpr int32_t kByTime = 2;

  bool localFirst = false;
  int32_t sortBy = kByName;
  bool descending = false;
};
