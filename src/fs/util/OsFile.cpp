/*
 * Wraps the POSIX file calls, by path or by open descriptor. Path calls largely go through
 * FolderRoots, while descriptor calls go straight to the system. InitCreationMask has to run
 * before anything is created, since the opens, folder creation and attribute changes read the mask
 * it stores. Failure is reported in several styles (false, -1 with errno, the error number itself,
 * or an empty or null result), so check each function before testing its result. The last part
 * stores data behind a SHA-1 record and checks that record when the data is read back.
 */
#include "fs/util/OsFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <grp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/CryptoFactory.h"
#include "fs/util/PosixUserNameCache.h"
#include "logging/Log.h"
#include "util/linux/FileTimes.h"
#include "util/linux/FolderRoots.h"
#include "util/posix/FullTransfer.h"
#include "util/posix/PosixUtil.h"
#include "util/posix/WholeFile.h"
#include "util/string/HexText.h"

namespace OsFile {

namespace {

// Zero until InitCreationMask runs, and zero takes no bits away from a requested permission.
// Relaxed order is enough because no other data is published through this value.
std::atomic<mode_t> gCreationMask{0};

}  // namespace

void InitCreationMask() {
  // The mask can only be read by setting it, so for a moment it is 0 and a file made by another
  // thread would get every bit it asked for. Call this before threads start. What is put back is
  // the reduced mask, so owner bits leave the process mask too: 0722 becomes 022.
  const mode_t mask = umask(0) & 077;
  umask(mask);
  gCreationMask.store(mask, std::memory_order_relaxed);
}

mode_t GetCreationMask() {
  return gCreationMask.load(std::memory_order_relaxed);
}

int GetOpenFlags(int mode) {
  // The position in the table is the mode number, so a new entry belongs at the end. Modes 0, 3
  // and 7 only read, 2 replaces, 4 appends, 5 needs an existing file and 6 needs a missing one.
  static constexpr int kModeFlags[kOpenModeCount] = {O_RDONLY,
                                                     O_RDWR | O_CREAT,
                                                     O_RDWR | O_CREAT | O_TRUNC,
                                                     O_RDONLY,
                                                     O_RDWR | O_CREAT | O_APPEND,
                                                     O_RDWR,
                                                     O_RDWR | O_CREAT | O_EXCL,
                                                     O_RDONLY};
  if (mode < 0 || mode >= kOpenModeCount) return -1;
  return kModeFlags[mode];
}

namespace {

// The table's flags with the guards every open takes: a writing mode never
// follows a link at the last component, and a replacing one removes the path
// and then creates exclusively, so whatever is planted there meanwhile is
// refused. -1 (EINVAL) for an unknown mode.
int GuardedOpenFlags(const char* path, int mode) {
  const int flags = GetOpenFlags(mode);
  if (flags < 0) {
    errno = EINVAL;
    return -1;
  }
  int guarded = flags | O_CLOEXEC;
  // O_RDONLY is 0 and cannot be tested as a bit, so the access part is masked out and compared.
  if ((flags & O_ACCMODE) != O_RDONLY) guarded |= O_NOFOLLOW;
  if ((flags & O_TRUNC) != 0) {
    // The result is ignored because a missing path is the ordinary case, and an entry that could
    // not be removed makes the exclusive create fail. The old file is gone even if the open then
    // fails, and a process that still holds it open keeps the old content.
    FolderRoots::Unlink(path);
    guarded |= O_EXCL;
  }
  return guarded;
}

}  // namespace

// The unnamed parameters have no effect. The extra flags are added after the guards, so they can
// add to them but not remove one.
int Open(const char* path, int mode, int, int extraFlags, int, bool executable) {
  const int flags = GuardedOpenFlags(path, mode);
  if (flags < 0) return -1;
  // With a mask of 022 a plain file gets 0644 and an executable one 0755. This matters only when
  // the open creates the file.
  const mode_t permission = (executable ? 0777 : 0666) & ~GetCreationMask();
  return FolderRoots::Open(path, flags | extraFlags, permission);
}

// Like Open, but a file it creates is for the owner alone, and a failure is logged. The stored
// mask holds no owner bits, so 0600 stays whole.
int OpenPrivate(const char* path, int mode) {
  const int flags = GuardedOpenFlags(path, mode);
  const int descriptor = flags < 0 ? -1 : FolderRoots::Open(path, flags, 0600 & ~GetCreationMask());
  if (descriptor < 0) {
    // Logging may change errno, so it is kept here and put back for the caller.
    const int error = errno;
    LogAlways("Can't open file %s with mode %d permissions %o - %d %S", path, GetOpenFlags(mode),
              0600, error, strerror(error));
    errno = error;
  }
  return descriptor;
}

// Takes the flags and permission as given: no guard flag is added and the creation mask is not
// applied here, so the caller passes O_CLOEXEC or O_NOFOLLOW where it needs them.
int OpenRaw(const char* path, int flags, mode_t permission) {
  return FolderRoots::Open(path, flags, permission);
}

// Returns the error number itself, not -1. The file offset does not move, and a longer length
// fills the gap with zeros.
int Truncate(int descriptor, int64_t length) {
  return ftruncate(descriptor, static_cast<off_t>(length)) == 0 ? 0 : errno;
}

// Looks at the entry itself, so a link to a regular file gives false. A failed lookup gives false
// as well; IsNotFound is the test for a name that is truly absent.
bool Exists(const char* path) {
  struct stat info;
  return FolderRoots::Stat(path, &info, false) == 0 && S_ISREG(info.st_mode);
}

bool IsDirectory(const char* path) {
  // A cloud path counts as a folder without any lookup.
  if (IsCloudPath(path)) return true;
  struct stat info;
  return FolderRoots::Stat(path, &info, false) == 0 && S_ISDIR(info.st_mode);
}

bool IsSymlink(const char* path) {
  struct stat info;
  return FolderRoots::Stat(path, &info, false) == 0 && S_ISLNK(info.st_mode);
}

bool IsNotFound(const char* path) {
  struct stat info;
  // ENOTDIR means a parent in the path is not a folder, so nothing can exist below it. Other
  // errors, such as a refused permission, give false because the entry may be there.
  return FolderRoots::Stat(path, &info, false) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

int Stat(const char* path, struct stat* status, bool follow) {
  return FolderRoots::Stat(path, status, follow);
}

int64_t GetFileSize(const char* path) {
  struct stat info;
  if (FolderRoots::Stat(path, &info, false) != 0) return -1;
  return info.st_size;
}

// A failed lookup gives 0, which a file dated at the epoch gives too.
int64_t GetModificationTime(const char* path) {
  struct stat info;
  return FolderRoots::Stat(path, &info, false) == 0 ? info.st_mtim.tv_sec : 0;
}

int64_t GetChangeTime(const char* path) {
  struct stat info;
  return FolderRoots::Stat(path, &info, false) == 0 ? info.st_ctim.tv_sec : 0;
}

bool IsOnOtherDevice(const char* path, const char* otherPath) {
  struct stat first;
  struct stat second;
  // False also covers a path that cannot be looked up, so it does not prove that both are on one
  // device.
  if (FolderRoots::Stat(path, &first, false) != 0 ||
      FolderRoots::Stat(otherPath, &second, false) != 0)
    return false;
  return first.st_dev != second.st_dev;
}

bool Access(const char* path, int accessMode) {
  return FolderRoots::Access(path, accessMode) == 0;
}

namespace {

// The effective user's groups as getgrouplist gives them, the effective group
// among them.
std::vector<gid_t> GetEffectiveGroups(uid_t user, gid_t group) {
  const std::string name = PosixUserNameCache::Instance().GetUserName(user);
  // A user without a name cannot be looked up in the group database, so only the effective group
  // counts.
  if (name.empty()) return {group};
  std::vector<gid_t> groups(32);
  while (true) {
    int count = static_cast<int>(groups.size());
    if (getgrouplist(name.c_str(), group, groups.data(), &count) >= 0) {
      groups.resize(static_cast<size_t>(count));
      return groups;
    }
    // The count reported is what the list needs.
    groups.resize(std::max(groups.size(), static_cast<size_t>(count)) * 2);
  }
}

uint32_t GetTypeAttributes(mode_t mode) {
  if (S_ISDIR(mode)) return kAttributeDirectory;
  if (S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode)) return kAttributeDevice;
  if (S_ISLNK(mode)) return kAttributeSymlink;
  return 0;
}

}  // namespace

uint32_t GetAttributes(const char* path) {
  const uid_t user = geteuid();
  const std::vector<gid_t> groups = GetEffectiveGroups(user, getegid());
  struct stat info;
  if (FolderRoots::Stat(path, &info, false) != 0) return kAttributesUnknown;
  const mode_t mode = info.st_mode;
  // User 0 is treated as the owner of every file, but the owner bits must still be set: mode 0000
  // gives it no access here.
  const bool owner = user == info.st_uid || user == 0;
  bool readable = owner && (mode & S_IRUSR) != 0;
  bool writable = owner && (mode & S_IWUSR) != 0;
  bool executable = owner && (mode & S_IXUSR) != 0;
  for (const gid_t group : groups) {
    // Membership of group 0 makes the group bits count for any file. The classes only add rights,
    // so a later one never takes away what an earlier one gave.
    if (group != info.st_gid && group != 0) continue;
    readable = readable || (mode & S_IRGRP) != 0;
    writable = writable || (mode & S_IWGRP) != 0;
    executable = executable || (mode & S_IXGRP) != 0;
  }
  uint32_t attributes = GetTypeAttributes(mode);
  if ((mode & S_IROTH) != 0) {
    readable = true;
    attributes |= kAttributeOthersRead;
  }
  writable = writable || (mode & S_IWOTH) != 0;
  executable = executable || (mode & S_IXOTH) != 0;
  // For a file of mode 0640, the owner gets normal, a member of its group gets read-only, and
  // anyone else gets none of the three access attributes. A folder of mode 0755 seen by its owner
  // gives directory, others-read, normal and executable.
  if (readable && writable) {
    attributes |= kAttributeNormal;
  } else if (readable) {
    attributes |= kAttributeReadOnly;
  } else if (writable) {
    attributes |= kAttributeWriteOnly;
  }
  if (executable) attributes |= kAttributeExecutable;
  return attributes;
}

namespace {

// The permission an attribute word stands for; false for a word that names
// none of normal, read-only and executable (logged).
bool PermissionOfAttributes(const char* path, uint32_t attributes, mode_t* permission) {
  mode_t bits = 0;
  // Normal wins when read-only is set too. Under a mask of 022, normal with executable is 0777 cut
  // to 0755, and read-only alone stays 0444.
  if ((attributes & kAttributeNormal) != 0) {
    bits = 0666;
  } else if ((attributes & kAttributeReadOnly) != 0) {
    bits = 0444;
  }
  if ((attributes & kAttributeExecutable) != 0) bits |= 0111;
  if (bits == 0) {
    LogAlways("Can't set attributes of file %s to %d", path, static_cast<int>(attributes));
    ASSERT_FAILED();
    return false;
  }
  *permission = bits & ~GetCreationMask();
  return true;
}

}  // namespace

bool SetAttributes(const char* path, uint32_t attributes) {
  mode_t permission = 0;
  return PermissionOfAttributes(path, attributes, &permission) &&
         FolderRoots::ChangeMode(path, permission) == 0;
}

// The path serves only the log message. The change goes to the open file, even if its name has
// since moved to another one.
bool SetAttributesByDescriptor(int descriptor, const char* path, uint32_t attributes) {
  mode_t permission = 0;
  return PermissionOfAttributes(path, attributes, &permission) &&
         fchmod(descriptor, permission) == 0;
}

bool SetModificationTime(const char* path, int64_t seconds) {
  return FileTimes::SetTimes(path, seconds, true);
}

bool SetLinkTimes(const char* path, int64_t seconds) {
  // Access and modification time both get the same whole second.
  const struct timespec times[2] = {{static_cast<time_t>(seconds), 0},
                                    {static_cast<time_t>(seconds), 0}};
  return FolderRoots::SetTimes(path, times, false) == 0;
}

// Works on the text alone: "/a/b" gives "/a", "/a" gives an empty string, "/a/" gives "/a", and a
// name without a slash comes back unchanged.
std::string GetParentPath(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string(path);
  return std::string(path.substr(0, slash));
}

// The index must be below the length of the text; it is not checked.
bool IsSeparatorAt(std::string_view text, size_t index) {
  return text[index] == '/';
}

// The error is written only on failure, so a caller that tests it must set it to 0 first, as
// GetFinalPath does.
std::string ReadLink(const char* path, int* error) {
  std::string buffer(1024, '\0');
  while (true) {
    const ssize_t length = FolderRoots::ReadLink(path, buffer.data(), buffer.size());
    if (length < 0) {
      if (error != nullptr) *error = errno;
      return "";
    }
    // A content that fills the buffer may have been cut: read it again with
    // twice the room.
    if (static_cast<size_t>(length) < buffer.size()) {
      buffer.resize(static_cast<size_t>(length));
      return buffer;
    }
    buffer.assign(buffer.size() * 2, '\0');
  }
}

std::string GetFinalPath(const char* path, bool keep) {
  if (keep) return path;
  // The open only proves that the path can be reached and read; if it cannot, the path comes back
  // as given. Non-blocking keeps a FIFO from holding the caller.
  const int descriptor = FolderRoots::Open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
  if (descriptor < 0) return path;
  close(descriptor);
  int error = 0;
  // The result is the link's text as stored, so a relative target stays relative. If the link
  // cannot be read, the path is returned.
  std::string target = ReadLink(path, &error);
  return error == 0 ? target : std::string(path);
}

bool CreateDirectory(const char* path) {
  return MakeDirectory(path, 0777, false) == 0;
}

int MakeDirectory(const char* path, mode_t permission, bool acceptExisting) {
  // Cleared so that the EEXIST test below sees only an error of this call.
  errno = 0;
  if (FolderRoots::MakeDirectory(path, permission & 0777 & ~GetCreationMask()) == 0) return 0;
  return acceptExisting && errno == EEXIST ? 0 : -1;
}

// Hands on a path that ends in "/" in each case: "a/b" goes as "a/b/" and an empty one as "/". The
// leading "::" is essential, since the plain name would find this function again and recurse
// without end.
bool CreateDirectories(const std::string& path) {
  if (path.empty() || path.back() == '/')
    return ::CreateDirectories(path.empty() ? "/" : path.c_str());
  return ::CreateDirectories((path + "/").c_str());
}

bool ReadFile(int descriptor, void* buffer, size_t length, size_t* count, int64_t offset,
              bool stopAfterFirst) {
  return ReadFullyAt(descriptor, buffer, length, count, offset, stopAfterFirst);
}

bool WriteFile(int descriptor, const void* data, size_t length, size_t* count, int64_t offset,
               bool stopAfterFirst) {
  return WriteFullyAt(descriptor, data, length, count, offset, stopAfterFirst);
}

namespace {

// The open file's bytes; null, with errno set, on failure.
char* ReadOpenFile(int descriptor, size_t* length, uint64_t sizeLimit) {
  struct stat status;
  if (fstat(descriptor, &status) != 0) return nullptr;
  // Only a regular file has a size that tells how much to read. A FIFO or device that ReadAll
  // managed to open is turned away here.
  if (!S_ISREG(status.st_mode)) {
    errno = EINVAL;
    return nullptr;
  }
  const auto size = static_cast<uint64_t>(status.st_size);
  // A limit of 0 means no limit. The second test keeps size + 1 from wrapping to 0 in the
  // allocation.
  if ((sizeLimit != 0 && size > sizeLimit) || size >= SIZE_MAX) {
    errno = ENOMEM;
    return nullptr;
  }
  auto* bytes = static_cast<char*>(malloc(size + 1));
  if (bytes == nullptr) return nullptr;
  const int result = ReadExact(descriptor, bytes, size);
  if (result != 0) {
    free(bytes);
    // A result of 2 is not passed on as an error number but becomes EIO; any other nonzero result
    // is used as errno itself.
    errno = result == 2 ? EIO : result;
    return nullptr;
  }
  // The terminator lets the content be used as a C string and is not counted in the length.
  bytes[size] = '\0';
  *length = size;
  return bytes;
}

}  // namespace

// The caller owns the result and releases it with free. The length stays 0 on failure, so an empty
// file is told from a failed read by the pointer, which is null only on failure.
char* ReadAll(const char* path, size_t* length, uint64_t sizeLimit) {
  *length = 0;
  // Non-blocking, so that a FIFO at the path cannot hold the caller.
  const int descriptor = FolderRoots::Open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
  if (descriptor < 0) return nullptr;
  char* bytes = ReadOpenFile(descriptor, length, sizeLimit);
  // Closing may change errno, and ReadGuardedFile decides between missing and unreadable by it.
  const int error = errno;
  close(descriptor);
  errno = error;
  return bytes;
}

bool GetEntryStatus(const char* path, struct stat* status) {
  return FolderRoots::Stat(path, status, false) == 0;
}

EntryKind GetEntryKind(const char* path) {
  struct stat info;
  // Any failed lookup gives kNone, not just a missing entry.
  if (FolderRoots::Stat(path, &info, false) != 0) return EntryKind::kNone;
  if (S_ISREG(info.st_mode)) return EntryKind::kFile;
  if (S_ISDIR(info.st_mode)) return EntryKind::kDirectory;
  if (S_ISLNK(info.st_mode)) return EntryKind::kLink;
  return EntryKind::kOther;
}

// A folder that cannot be opened gives an empty list, just as one without matches does. The names
// come in the order of readdir, unsorted.
std::vector<std::string> ListNamesMatching(const char* folder, const char* pattern) {
  std::vector<std::string> names;
  DIR* directory = opendir(folder);
  if (directory == nullptr) return names;
  while (const dirent* entry = readdir(directory)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    // With no flags a wildcard also matches a leading dot, so "*" lists hidden names too. The name
    // is copied because the next readdir may reuse the entry.
    if (fnmatch(pattern, entry->d_name, 0) == 0) names.emplace_back(name);
  }
  closedir(directory);
  return names;
}

bool DeleteFile(const char* path) {
  return FolderRoots::Unlink(path) == 0;
}

int Unlink(const char* path) {
  return FolderRoots::Unlink(path);
}

bool RemoveDirectory(const char* path) {
  return FolderRoots::RemoveDirectory(path) == 0;
}

bool DeleteTree(const char* path) {
  return FolderRoots::RemoveTree(path) == 0;
}

namespace {

// Where the file system has no rename that refuses an existing target
// (network and FUSE mounts answer EINVAL), the target's name is taken first
// by an exclusive create (O_EXCL, or mkdir for a folder): that refuses an
// existing entry in one step, as the rename would, and needs no hard link,
// which such mounts often refuse too. The rename then replaces only the empty
// entry made here; a process killed between the two leaves that entry.
int RenameOntoReservedName(const char* from, const char* to) {
  struct stat source;
  if (FolderRoots::Stat(from, &source, false) != 0) return -1;
  // The placeholder must be of the source's kind: a rename puts a folder only over an empty
  // folder, and a file only over something that is not a folder.
  const bool folder = S_ISDIR(source.st_mode);
  if (folder) {
    if (FolderRoots::MakeDirectory(to, 0700) != 0) return errno == EEXIST ? EEXIST : -1;
  } else {
    const int descriptor =
        FolderRoots::Open(to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0) return errno == EEXIST ? EEXIST : -1;
    close(descriptor);
  }
  if (FolderRoots::Rename(from, to, 0) == 0) return 0;
  // The cleanup below may change errno, and the caller needs the reason the rename failed.
  // Removing the placeholder frees the name for another try.
  const int error = errno;
  if (folder) {
    FolderRoots::RemoveDirectory(to);
  } else {
    FolderRoots::Unlink(to);
  }
  errno = error;
  return -1;
}

}  // namespace

// Three outcomes: 0 when moved, EEXIST when the target is taken, and -1 with errno for the rest.
// MoveAside relies on the difference to decide whether another name is worth trying.
int RenameNoReplace(const char* from, const char* to) {
  if (FolderRoots::Rename(from, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno == EEXIST) return EEXIST;
  // EINVAL also comes from moving a folder into itself, such as "/a" to "/a/b". The fallback's
  // plain rename then fails as well, and its placeholder is removed.
  if (errno != EINVAL && errno != ENOSYS) return -1;
  return RenameOntoReservedName(from, to);
}

namespace {

// The names MoveAside tries for one path.
constexpr int kMoveAsideAttempts = 100;

}  // namespace

std::string MoveAside(const std::string& path, const char* label) {
  // Read once, so that the tries differ only in their number: "db" with label "bad" becomes
  // "db.bad-1700000000", then "db.bad-1700000000-1", up to "-99".
  const long long now = static_cast<long long>(time(nullptr));
  for (int attempt = 0; attempt < kMoveAsideAttempts; ++attempt) {
    // With a ten-digit time and a two-digit attempt, a label of up to 48 characters fits; a longer
    // one would be cut together with the number that tells the names apart.
    char suffix[64];
    if (attempt == 0) {
      snprintf(suffix, sizeof(suffix), ".%s-%lld", label, now);
    } else {
      snprintf(suffix, sizeof(suffix), ".%s-%lld-%d", label, now, attempt);
    }
    const std::string aside = path + suffix;
    const int result = RenameNoReplace(path.c_str(), aside.c_str());
    if (result == 0) return aside;
    // Another name would not help against any other error, so the loop ends and errno keeps the
    // reason.
    if (result != EEXIST) return "";
  }
  errno = EEXIST;
  return "";
}

// A taken target and a real failure both give false; RenameNoReplace tells them apart.
bool MoveFile(const char* from, const char* to) {
  return RenameNoReplace(from, to) == 0;
}

int64_t Seek(int descriptor, int64_t offset, int whence) {
  return lseek(descriptor, static_cast<off_t>(offset), whence);
}

// Returns 0 or the error number, while Seek returns the new position or -1.
int SeekTo(int descriptor, int64_t offset) {
  if (offset < 0) return EINVAL;
  return lseek(descriptor, static_cast<off_t>(offset), SEEK_SET) < 0 ? errno : 0;
}

int64_t Tell(int descriptor) {
  return lseek(descriptor, 0, SEEK_CUR);
}

// Cuts or extends the file to the current position, which itself stays put. A descriptor that
// cannot seek gives false.
bool SetEndOfFile(int descriptor) {
  const off_t position = lseek(descriptor, 0, SEEK_CUR);
  return position >= 0 && ftruncate(descriptor, position) == 0;
}

bool GetFileSizeByHandle(int descriptor, int64_t* size) {
  struct stat status;
  if (size == nullptr || fstat(descriptor, &status) != 0) return false;
  *size = status.st_size;
  return true;
}

bool SetFileMTime(int descriptor, int64_t, int64_t modificationSeconds) {
  // The access time becomes the current time; the one passed in is not used.
  const struct timespec times[2] = {{0, UTIME_NOW}, {static_cast<time_t>(modificationSeconds), 0}};
  return futimens(descriptor, times) == 0;
}

// Setting the descriptor to -1 makes a second call harmless, where closing the old number again
// could hit a file opened since.
void Close(int* descriptor) {
  if (*descriptor != -1) close(*descriptor);
  *descriptor = -1;
}

int GetLastError() {
  return errno;
}

// Pipes, devices and folders give -1, as a failed fstat does, so 0 means an empty regular file.
int64_t GetRegularFileSize(int descriptor) {
  struct stat status;
  if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) return -1;
  return status.st_size;
}

namespace {

// The record reads as the start of a bencoded dictionary: a key of 10 characters and a value of
// 40, the hex digest. New files get this prefix; the older one is only recognized when reading.
constexpr std::string_view kGuardPrefix = "d10:.fileguard40:";
constexpr std::string_view kOlderGuardPrefix = "d10:file_guard40:";
constexpr size_t kDigestSize = 20;
constexpr size_t kHexDigits = 2 * kDigestSize;
// 17 characters of prefix and 40 digits make 57 bytes.
constexpr size_t kRecordSize = 17 + kHexDigits;
// Both prefixes must have this length, because the reader finds the digits and the content at the
// same offsets for either.
static_assert(kGuardPrefix.size() == 17 && kOlderGuardPrefix.size() == 17);

bool Sha1Of(const char* data, size_t length, unsigned char (&digest)[kDigestSize]) {
  const std::unique_ptr<BaseHash> hash = CreateSha1();
  hash->Update(data, length);
  return hash->Final(digest, kDigestSize);
}

// True when the 40 digits at hex spell the digest.
bool HexMatches(const char* hex, const unsigned char (&digest)[kDigestSize]) {
  for (size_t i = 0; i < kDigestSize; ++i) {
    const int high = HexDigitValue(hex[2 * i]);
    const int low = HexDigitValue(hex[2 * i + 1]);
    // A character that is no hex digit gives a negative value and must be caught before the shift.
    // "4" and "F" give (4 << 4) | 15 = 79.
    if (high < 0 || low < 0 || ((high << 4) | low) != digest[i]) return false;
  }
  return true;
}

}  // namespace

int WriteGuardedData(int descriptor, const void* data, size_t length) {
  const char* bytes = static_cast<const char*>(data);
  // Only data that starts with "d" can carry the record, since the prefix stands in for that byte.
  // Anything else is written plain, and the reader returns it without a digest check.
  if (length == 0 || bytes[0] != 'd') return WriteAll(descriptor, bytes, length);
  unsigned char digest[kDigestSize];
  // The digest covers the data as passed in, with its leading "d", and so must the check in
  // ReadGuardedFile.
  if (!Sha1Of(bytes, length, digest)) return EIO;
  char record[kRecordSize];
  memcpy(record, kGuardPrefix.data(), kGuardPrefix.size());
  WriteUpperHex(digest, kDigestSize, record + kGuardPrefix.size());
  const int result = WriteAll(descriptor, record, sizeof(record));
  // The first byte is skipped because the prefix already supplied it: 100 bytes of data become 57
  // + 99 = 156 in the file. A failure here can leave a partial file, which the digest check then
  // rejects.
  return result != 0 ? result : WriteAll(descriptor, bytes + 1, length - 1);
}

char* ReadGuardedFile(const char* path, size_t* length, int* status, uint64_t sizeLimit) {
  size_t size = 0;
  char* bytes = ReadAll(path, &size, sizeLimit);
  *length = 0;
  // Only ENOENT counts as missing. Every other failure, a file over the size limit included, is
  // unreadable, so a caller can avoid treating it as absent.
  if (bytes == nullptr) {
    *status = errno == ENOENT ? kGuardedMissing : kGuardedUnreadable;
    return nullptr;
  }
  const std::string_view text(bytes, size);
  // At least 57 bytes are needed, or the subtraction below would wrap around. A shorter file is
  // returned as it is, even if it starts with a prefix.
  if (size > kRecordSize - 1 &&
      (text.starts_with(kGuardPrefix) || text.starts_with(kOlderGuardPrefix))) {
    // The content is the leading "d" and what follows the record.
    const size_t rest = size - kRecordSize;
    unsigned char digest[kDigestSize];
    char hex[kHexDigits];
    // The digits are copied out first because the move below overwrites them.
    memcpy(hex, bytes + kGuardPrefix.size(), kHexDigits);
    // The ranges can overlap, hence memmove, and the extra byte carries the terminator along. For
    // a file of 156 bytes the rest is 99, so 100 bytes move to offset 1 and the size becomes 100,
    // with the "d" still in front.
    memmove(bytes + 1, bytes + kRecordSize, rest + 1);
    size = rest + 1;
    if (!Sha1Of(bytes, size, digest) || !HexMatches(hex, digest)) {
      free(bytes);
      *status = kGuardedMismatch;
      return nullptr;
    }
  }
  *length = size;
  *status = kGuardedReadOk;
  return bytes;
}

}  // namespace OsFile
