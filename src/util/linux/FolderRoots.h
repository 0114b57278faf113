#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <string>

// The roots of the local folders held open, and the file calls that reach a
// path beneath one of them through the root's descriptor instead of by name.
// A root is opened once, when its first hold is made (following only links
// no one but root and the agent's own user could have put on its way:
// OpenOwnLinkDirectory), or, when it could not be then, at its first use,
// and then only as the walk that follows no link reaches it; and kept: what
// the path names later does not change where the folder's files are. A held
// root not reached is reached by name by nothing (a root that is a file
// excepted): the calls on it fail with the open's errno, the calls that
// make it make it in a parent reached that way. Below the root every component is
// opened on its parent with no symbolic link followed for anything that
// writes, creates, removes, renames or changes an entry (ELOOP, ENOTDIR), and
// with links followed only while they stay beneath the root for reads (an
// absolute target too when it names a place beneath the root's path; EXDEV
// for one that leads out); no ".." leads above the root. A path beneath no
// held root is reached by name, as the plain call does (RemoveTree's folder
// excepted: it is reached with no link another user could swap followed).
//
// Any thread: the table of roots is under a read-write lock, taken briefly
// for each call; a root's descriptor lives while a call uses it.
//
// Every call answers as its system call does: 0 (or a descriptor, a length)
// on success, -1 with errno on failure.

// Registers root (an absolute path, "/" ignored) for as long as the hold
// lives; holds of one root share its descriptor. Not copyable.
class FolderRootHold {
 public:
  explicit FolderRootHold(std::string root);
  ~FolderRootHold();
  FolderRootHold(const FolderRootHold&) = delete;
  FolderRootHold& operator=(const FolderRootHold&) = delete;

 private:
  std::string root_;
};

namespace FolderRoots {

// Whether the held root at root no longer is the directory that root now
// names (device and inode of the descriptor against the path's, the path
// followed as the user gave it): true also when the path names nothing. A
// root that is not held, or was never opened, has not moved.
bool HasRootMoved(const std::string& root);

// Makes descriptor, a directory the caller reached with no link followed
// (OpenLinkFreeDirectory), the held root at root in place of whatever the
// hold opened by its name, so that the folder keeps the very directory its
// creation checked. The descriptor is the table's from then on, closed at
// once when root is not held (false). A descriptor below 0 (the walk
// failed, errno saying why) leaves the held root refusing every call on it
// and beneath it with that errno until its last hold goes (false): what the
// hold opened by name is never used.
bool AdoptRoot(const std::string& root, int descriptor);

// The one way a folder's root comes into use once its path was checked (made,
// moved to, taken over): the walk that follows no link (OpenLinkFreeDirectory,
// making what is missing with create) and its directory adopted as the held
// root, whether it stood there before or not; a failed walk leaves the root
// refused (AdoptRoot). 0 once the walk reached it, held or not; -1 with the
// walk's errno.
int TakeCheckedRoot(const std::string& root, bool create);

// Open, and below Unlink, RemoveDirectory, Rename, MakeSymlink and
// LinkDescriptor, of a held root's own path act on its entry in a parent
// reached as OpenOwnLinkDirectory reaches it, the name never followed there,
// and only while a held folder's entry still is that folder (else ENOENT); a
// refused root fails them with its errno.
int Open(const char* path, int flags, mode_t mode);
// lstat, or stat with follow. A held root itself is its descriptor's
// folder (ENOENT once removed), whatever its path names now; so are
// Access, OpenFolder and OpenDirectory of it.
int Stat(const char* path, struct stat* status, bool follow);
int Unlink(const char* path);
int RemoveDirectory(const char* path);
int MakeDirectory(const char* path, mode_t mode);
// path with everything inside it, depth first, never through a link (a link
// is removed as a link), each entry on its folder's descriptor. A held root
// is emptied through its descriptor and its own name removed from a parent
// reached with no link followed, only while that name still is the held
// folder (else ENOENT, its contents gone); a path beneath no root has its
// own folder reached by that walk too, a link in it followed only where no
// one but root and the agent's own user can have put it
// (OpenOwnLinkDirectory). -1 with the errno of the last failed
// removal when something is left, ENOENT when path is missing beneath no
// root.
int RemoveTree(const char* path);
int Rename(const char* from, const char* to, unsigned int flags);
int MakeSymlink(const char* target, const char* path);
// Gives the open file of descriptor (an unnamed one included) the name path.
int LinkDescriptor(int descriptor, const char* path);
ssize_t ReadLink(const char* path, char* buffer, size_t size);
// Times of the entry itself, a final link not followed beneath a root (as
// with AT_SYMLINK_NOFOLLOW); by name, follow says.
int SetTimes(const char* path, const struct timespec times[2], bool follow);
// The permission bits of the entry, which must be no link beneath a root.
int ChangeMode(const char* path, mode_t mode);
// For calls that take a path and no descriptor (extended attributes): the
// entry at path (a final link itself, not followed) reached beneath its root
// as Open reaches it, named as "/proc/self/fd/N", which a call that
// follows links takes onto that entry; *held is that descriptor, for the
// caller to close after the call. For a read (write false) the components
// before the last follow links while they stay beneath the root, as Stat
// does. A path beneath no root is given back as it is, *held -1. Empty with
// errno on failure.
std::string EntryCallPath(const char* path, bool write, int* held);
// access(2) of the entry, reached as Stat reaches it.
int Access(const char* path, int mode);
// The folder at path opened with flags (O_DIRECTORY added): a held root
// itself through its descriptor, a folder beneath one with no link followed
// in any component; an absolute path beneath no root as
// OpenOwnLinkDirectory reaches it.
int OpenFolder(const char* path, int flags);
// The folder that holds path's last component, for a caller that reaches
// files inside it by their names through "/proc/self/fd/N/name" (a library
// that opens its files itself): false when path lies beneath no held root
// (the caller goes by name); else true with *fd a descriptor of that folder
// opened beneath the root with no link followed in any component, or -1
// with errno.
bool OpenParentDirectory(const char* path, int* fd);
// The directory at path open for reading its entries (closedir ends it);
// null with errno on failure.
DIR* OpenDirectory(const char* path);

}  // namespace FolderRoots
