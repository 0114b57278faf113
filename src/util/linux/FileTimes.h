#pragma once

#include <cstdint>
#include <ctime>

#include "util/posix/PosixUtil.h"

// A file's times as Linux keeps them: the modification time set in whole
// seconds with the access time to now (utimensat) and the creation time read
// with statx (STATX_BTIME). Linux cannot set a creation time, and st_ctime
// (the inode change time) is never taken for one. Any thread.
namespace FileTimes {

// Sets the modification time of path to seconds (0 ns) and its access time to
// now; a final symbolic link is followed when followLink is set, else the
// link itself changes. False with errno set on failure.
bool SetTimes(const char* path, int64_t seconds, bool followLink);

// The creation time of path (a final symbolic link itself); false when the
// file system does not record one or the path cannot be examined (errno set).
bool GetCreationTime(const char* path, FileModTime* creationTime);

// The wall clock the kernel stamps file times with (its coarse clock, which
// lags the precise one by up to a tick): a file changed from now on takes
// this time or a later one.
timespec GetStampClock();
// The wall clock to the nanosecond: no file time stamped before it was read
// is later.
timespec GetPreciseClock();
// Sleeps until GetStampClock has reached moment, for at most limitMs: a clock
// set back would hold the caller for as long.
void SleepUntilStampClock(const timespec& moment, uint32_t limitMs);

// The call SetTimes makes, with utimensat's arguments (AT_FDCWD, path,
// times, flags). Tests install one that refuses, since permissions cannot make
// the call fail for root; null puts the system's back.
using SetTimesCall = int (*)(int directory, const char* path, const timespec times[2], int flags);
void SetSetTimesCallForTesting(SetTimesCall call);

}  // namespace FileTimes
