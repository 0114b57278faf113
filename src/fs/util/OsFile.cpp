#include "fs/util/OsFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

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

namespace {

// The open file's bytes; null, with errno set, on failure.
char* ReadOpenFile(int descriptor, size_t* length, uint64_t sizeLimit) {
  struct stat status;
  if (fstat(descriptor, &status) != 0) return nullptr;
  if (!S_ISREG(status.st_mode)) {
    errno = EINVAL;
    return nullptr;
  }
  const auto size = static_cast<uint64_t>(status.st_size);
  if ((sizeLimit != 0 && size > sizeLimit) || size >= SIZE_MAX) {
    errno = ENOMEM;
    return nullptr;
  }
  auto* bytes = static_cast<char*>(malloc(size + 1));
  if (bytes == nullptr) return nullptr;
  const int result = ReadExact(descriptor, bytes, size);
  if (result != 0) {
    free(bytes);
    errno = result == 2 ? EIO : result;
    return nullptr;
  }
  bytes[size] = '\0';
  *length = size;
  return bytes;
}

}  // namespace

char* ReadAll(const char* path, size_t* length, uint64_t sizeLimit) {
  *length = 0;
  // Non-blocking, so that a FIFO at the path cannot hold the caller.
  const int descriptor = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (descriptor < 0) return nullptr;
  char* bytes = ReadOpenFile(descriptor, length, sizeLimit);
  const int error = errno;
  close(descriptor);
  errno = error;
  return bytes;
}

}  // namespace OsFile
