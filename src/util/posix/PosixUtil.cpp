#include "util/posix/PosixUtil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

void* MemDup(const void* block, size_t size) {
  if (block == nullptr) return nullptr;
  void* copy = malloc(size);
  if (copy == nullptr) return nullptr;
  memcpy(copy, block, size);
  return copy;
}

std::string GetEnvString(const char* name) {
  const char* value = getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

int ReadExact(int descriptor, void* buffer, size_t length) {
  // Linux moves at most about 2 GiB per read; asking for less keeps the
  // count well inside ssize_t.
  constexpr size_t kMaxChunk = size_t{1} << 30;
  auto* next = static_cast<unsigned char*>(buffer);
  while (length > 0) {
    const ssize_t got = read(descriptor, next, length < kMaxChunk ? length : kMaxChunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) return 2;
    next += got;
    length -= static_cast<size_t>(got);
  }
  return 0;
}

bool GetFileModTime(int descriptor, FileModTime* modTime) {
  struct stat status;
  if (fstat(descriptor, &status) != 0) return false;
  modTime->seconds = status.st_mtim.tv_sec;
  modTime->nanoseconds = status.st_mtim.tv_nsec;
  return true;
}
