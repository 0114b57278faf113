#include "fs/util/OsFile.h"

#include <sys/stat.h>

#include <cerrno>

#include "util/posix/PosixUtil.h"

namespace OsFile {

bool IsDirectory(const char* path) {
  if (IsCloudPath(path)) return true;
  struct stat info;
  return lstat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

bool CreateDirectory(const char* path) {
  return MakeDirectory(path, 0777, false) == 0;
}

int MakeDirectory(const char* path, mode_t permission, bool acceptExisting) {
  errno = 0;
  if (mkdir(path, permission & 0777) == 0) return 0;
  return acceptExisting && errno == EEXIST ? 0 : -1;
}

}  // namespace OsFile
