#pragma once

#include <cstdint>

// The process-wide piece cache of the torrent engine. So far its byte limit,
// which the core manager chooses at start from the diskio_cache_limit
// setting and the machine's memory. Owned by the core manager through a
// shared pointer; core thread only.
class DiskIOCache {
 public:
  explicit DiskIOCache(uint64_t limit) : limit_(limit) {}
  DiskIOCache(const DiskIOCache&) = delete;
  DiskIOCache& operator=(const DiskIOCache&) = delete;

  // The cache size for a setting of limitMb mebibytes on a machine with
  // totalMemory bytes: the setting, capped at a fifth of the memory but never
  // below the smaller of the setting and 50 MiB. A negative setting counts as
  // 0; a setting too large for the byte count is taken as the largest.
  static uint64_t ComputeLimit(int64_t limitMb, uint64_t totalMemory);

  uint64_t GetLimit() const { return limit_; }

 private:
  const uint64_t limit_;
};
