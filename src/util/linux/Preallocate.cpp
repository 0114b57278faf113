/*
 * Reserves disk blocks for an open file, or sets just its length where the file system cannot
 * reserve.
 */
#include "util/linux/Preallocate.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

int PreallocateFile(int descriptor, uint64_t size) {
  if (size > INT64_MAX) return EINVAL;
  const auto length = static_cast<off_t>(size);
  // fallocate answers EINVAL for a zero length, so zero returns before it and leaves the file
  // untouched.
  if (length == 0 || fallocate(descriptor, 0, 0, length) == 0) return 0;
  if (errno != EOPNOTSUPP) return errno;
  return ftruncate(descriptor, length) == 0 ? 0 : errno;
}
