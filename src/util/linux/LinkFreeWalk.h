#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// A directory reached by an absolute path in which no component may be a
// symbolic link: each component is opened on its parent's descriptor
// (openat2 with RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH, "." and ".." refused),
// so that a link swapped in after the path was checked fails the walk
// instead of leading it elsewhere. Any thread; no state.

// The descriptor (O_PATH | O_DIRECTORY | O_CLOEXEC) of the directory at path,
// which must be absolute and hold no link; with create, components that do
// not exist are made on their parent's descriptor with mode (less the
// umask). -1 with errno: ELOOP or ENOTDIR where a component is a link or no
// directory, EINVAL for a path that is not absolute or names "." or "..".
int OpenLinkFreeDirectory(const std::string& path, bool create, mode_t mode);

// The directory at path (absolute, no "." or "..", never made) as
// OpenLinkFreeDirectory reaches it, except that a link is followed where no
// one but root and this process's own user can have put it or can replace it,
// nor any name on the way to it: each in a directory they own that no one else
// may write, or may only as a sticky one around an entry they own. Such a link
// (a /var/lib moved to another disk) was the machine's owner's choice; one
// another user could swap fails the walk (ELOOP). The path is resolved so
// (ResolveOwnLinks) and then walked with no link followed.
int OpenOwnLinkDirectory(const std::string& path);

// path (absolute) with the links OpenOwnLinkDirectory follows resolved into
// out, "." and ".." taken as the kernel takes them, on the folders reached. A
// link that another user could have put or replaced, it or a name on the way
// to it, is not followed: the resolution fails (ELOOP), so that no one else's
// link chooses the real path that a walk with no link followed then reaches.
// With allowMissing, once a name is missing the rest is appended, ".."
// climbing back lexically, as a path about to be made would land; without, a
// missing name fails (ENOENT), and so does a link whose target is missing
// either way. False with errno also past 40 links (ELOOP), for a name below a
// file (ENOTDIR) and as lstat fails.
bool ResolveOwnLinks(const std::string& path, bool allowMissing, std::string& out);

// The descriptor (O_PATH | O_CLOEXEC) of the entry at path, whose folders
// are reached as OpenLinkFreeDirectory reaches them (never made) and which is
// no link itself (ELOOP): what an answer about the entry examines, through
// fstat and faccessat with AT_EMPTY_PATH.
int OpenLinkFreeEntry(const std::string& path);

// mkdirat of name (one component) in the directory of descriptor parent,
// with mode less the umask; 0, or -1 with errno.
int MakeDirectoryAt(int parent, const std::string& name, mode_t mode);

// The names in the directory at path (reached as OpenLinkFreeDirectory
// does, never made), "." and ".." left out; 0, or the errno value of the
// failure.
int ListLinkFreeDirectory(const std::string& path, std::vector<std::string>* names);

// Closes a descriptor of the functions above.
void CloseLinkFreeDirectory(int descriptor);
