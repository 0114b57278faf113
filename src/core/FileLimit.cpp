#include "core/FileLimit.h"

#include <atomic>

#include "logging/Log.h"
#include "util/posix/PosixUtil.h"

namespace {

// Read before main, ahead of anything that could raise the limit.
std::atomic<int64_t> gFileLimit{StartingFileLimit(GetOpenFileLimit())};

}  // namespace

int64_t GetFileLimit() {
  return gFileLimit.load(std::memory_order_relaxed);
}

void SetFileLimit(int64_t limit) {
  gFileLimit.store(limit, std::memory_order_relaxed);
}

int64_t StartingFileLimit(int64_t readLimit) {
  if (readLimit >= 0) return readLimit;
  ASSERT_FAILED();
  return kDefaultFileLimit;
}
