#include "fs/SyncHandle.h"

#include <cerrno>

#include "util/linux/FileTimes.h"

bool SyncHandle::SetFileTimes(const FileModTime& modTime, int64_t) {
  if (FileTimes::SetModTime(path_.c_str(), modTime)) return true;
  lastError_ = ErrorInfo::FromSystemError(errno);
  return false;
}
