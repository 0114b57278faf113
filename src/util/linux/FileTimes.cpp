#include "util/linux/FileTimes.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>

namespace FileTimes {

namespace {

std::atomic<SetTimesCall> gSetTimesCall{nullptr};

}  // namespace

bool SetModTime(const char* path, const FileModTime& modTime) {
  timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(modTime.seconds);
  times[1].tv_nsec = static_cast<long>(modTime.nanoseconds);
  SetTimesCall call = gSetTimesCall.load(std::memory_order_acquire);
  if (call == nullptr) call = utimensat;
  return call(AT_FDCWD, path, times, AT_SYMLINK_NOFOLLOW) == 0;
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
