#pragma once

#include <ctime>

#include "util/posix/PosixUtil.h"

// A file's times as Linux keeps them: the modification time set to the
// nanosecond (utimensat) and the creation time read with statx (STATX_BTIME).
// Linux cannot set a creation time, and st_ctime (the inode change time) is
// never taken for one. Any thread.
namespace FileTimes {

// Sets the modification time of path (a final symbolic link itself) to the
// nanosecond and leaves its access time; false with errno set on failure.
bool SetModTime(const char* path, const FileModTime& modTime);

// The creation time of path (a final symbolic link itself); false when the
// file system does not record one or the path cannot be examined (errno set).
bool GetCreationTime(const char* path, FileModTime* creationTime);

// The call SetModTime makes, with utimensat's arguments (AT_FDCWD, path,
// times, flags). Tests install one that refuses, since permissions cannot make
// the call fail for root; null puts the system's back.
using SetTimesCall = int (*)(int directory, const char* path, const timespec times[2], int flags);
void SetSetTimesCallForTesting(SetTimesCall call);

}  // namespace FileTimes
