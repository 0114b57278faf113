#pragma once

#include <sys/types.h>

#include <cstdint>

// Owner, group and mode bits of files, never through a final symbolic link:
// a link that took a file's place is changed itself or not at all, so no
// file outside the folder is touched. An owner or group of (uid_t)-1 /
// (gid_t)-1 stays unchanged. Each answers false with errno set on failure.
// Any thread.
namespace FileOwnership {

// The ownership of the link itself (lchown).
bool SetLinkOwner(const char* path, uid_t owner, gid_t group);
// Owner and group, then mode, of the object at path, which must not be a
// symbolic link (ELOOP). Both act on the one object opened first.
bool SetOwnerAndMode(const char* path, uid_t owner, gid_t group, mode_t mode);
// The same on an open descriptor.
bool SetOwnerAndModeOfDescriptor(int descriptor, uid_t owner, gid_t group, mode_t mode);

}  // namespace FileOwnership
