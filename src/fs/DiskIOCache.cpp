#include "fs/DiskIOCache.h"

#include <algorithm>
#include <limits>

namespace {

constexpr uint64_t kMebibyte = 1048576;
// The size below which a fifth of the memory does not cap the setting.
constexpr uint64_t kUncappedBytes = 50 * kMebibyte;

}  // namespace

uint64_t DiskIOCache::ComputeLimit(int64_t limitMb, uint64_t totalMemory) {
  const uint64_t mebibytes = limitMb < 0 ? 0 : static_cast<uint64_t>(limitMb);
  const uint64_t setting = mebibytes > std::numeric_limits<uint64_t>::max() / kMebibyte
                               ? std::numeric_limits<uint64_t>::max()
                               : mebibytes * kMebibyte;
  const auto fifthOfMemory = static_cast<uint64_t>(static_cast<double>(totalMemory) * 0.2);
  return std::max(std::min(fifthOfMemory, setting), std::min(setting, kUncappedBytes));
}
