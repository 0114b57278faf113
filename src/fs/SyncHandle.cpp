/*
 * Carries out the local handle's operations by system calls on the path and turns errno into
 * lastError_ when one fails.
 */
#include "fs/SyncHandle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/linux/FileTimes.h"

bool SyncHandle::SetFileTimes(const FileModTime& modTime, int64_t) {
  if (FileTimes::SetModTime(path_.c_str(), modTime)) return true;
  lastError_ = ErrorInfo::FromSystemError(errno);
  return false;
}

bool SyncHandle::Create(uint32_t entryType, bool executable, const FSMeta& /*meta*/) {
  // Local storage keeps no metadata records; the mode is left to the umask.
  if (entryType == 2) {
    if (mkdir(path_.c_str(), 0777) == 0 || errno == EEXIST) return true;
  } else if (entryType == 4) {
    // Without O_TRUNC a file already there keeps its content; O_NOFOLLOW makes a symbolic link
    // fail.
    const int descriptor =
        open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, executable ? 0777 : 0666);
    if (descriptor >= 0) {
      close(descriptor);
      return true;
    }
  } else {
    // No system call ran, so errno is set for the conversion below.
    errno = ENOTSUP;
  }
  lastError_ = ErrorInfo::FromSystemError(errno);
  return false;
}
