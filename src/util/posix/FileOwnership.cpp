#include "util/posix/FileOwnership.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace FileOwnership {

bool SetLinkOwner(const char* path, uid_t owner, gid_t group) {
  return fchownat(AT_FDCWD, path, owner, group, AT_SYMLINK_NOFOLLOW) == 0;
}

bool SetOwnerAndMode(const char* path, uid_t owner, gid_t group, mode_t mode) {
  // O_PATH needs no read or write access to the file, and with O_NOFOLLOW a
  // final link is opened as the link itself, which is then refused.
  const int descriptor = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) return false;
  struct stat status;
  bool ok = fstat(descriptor, &status) == 0;
  if (ok && S_ISLNK(status.st_mode)) {
    errno = ELOOP;
    ok = false;
  }
  ok = ok && fchownat(descriptor, "", owner, group, AT_EMPTY_PATH) == 0;
  // fchmod refuses O_PATH descriptors; the descriptor's own /proc entry names
  // the opened object, whatever happened to the path since.
  const std::string self = "/proc/self/fd/" + std::to_string(descriptor);
  ok = ok && chmod(self.c_str(), mode) == 0;
  const int error = errno;
  close(descriptor);
  errno = error;
  return ok;
}

bool SetOwnerAndModeOfDescriptor(int descriptor, uid_t owner, gid_t group, mode_t mode) {
  return fchown(descriptor, owner, group) == 0 && fchmod(descriptor, mode) == 0;
}

}  // namespace FileOwnership
