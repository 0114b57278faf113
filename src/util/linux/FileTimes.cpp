#include "util/linux/FileTimes.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>

namespace FileTimes {

namespace {

std::atomic<SetTimesCall> gSetTimesCall{nullptr};

}  // namespace

bool SetTimes(const char* path, int64_t seconds, bool followLink) {
  const timespec times[2] = {{0, UTIME_NOW}, {static_cast<time_t>(seconds), 0}};
  SetTimesCall call = gSetTimesCall.load(std::memory_order_acquire);
  if (call == nullptr) call = utimensat;
  return call(AT_FDCWD, path, times, followLink ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
}

bool GetCreationTime(const char* path, FileModTime* creationTime) {
  struct statx info;
  if (statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_BTIME, &info) != 0) return false;
  if ((info.stx_mask & STATX_BTIME) == 0) {
    errno = ENODATA;
    return false;
  }
  creationTime->seconds = info.stx_btime.tv_sec;
  creationTime->nanoseconds = info.stx_btime.tv_nsec;
  return true;
}

void SetSetTimesCallForTesting(SetTimesCall call) {
  gSetTimesCall.store(call, std::memory_order_release);
}

}  // namespace FileTimes
