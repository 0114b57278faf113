#include "util/posix/WholeFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "fs/util/OsFile.h"
#include "logging/Log.h"
#include "util/posix/RandomSource.h"

namespace {

// Random names collide only when something else races for them.
constexpr int kTemporaryNameAttempts = 16;
constexpr size_t kTemporaryRandomBytes = 6;

int CloseKeepingError(int descriptor, int error) {
  close(descriptor);
  return error;
}

// The owner's bits of a creation mask are never applied (only its group and
// other bits are saved), so a file the agent writes stays writable by it.
bool RestoreOwnerBits(int descriptor, mode_t permissions) {
  struct stat status;
  if (fstat(descriptor, &status) != 0) return false;
  const mode_t current = status.st_mode & 0777;
  const mode_t wanted = current | (permissions & 0700);
  return wanted == current || fchmod(descriptor, wanted) == 0;
}

// True when name is "<base>.<the hexadecimal digits of a random name>".
bool IsRandomNameOf(std::string_view name, std::string_view base) {
  if (name.size() != base.size() + 1 + 2 * kTemporaryRandomBytes || !name.starts_with(base) ||
      name[base.size()] != '.') {
    return false;
  }
  for (const char digit : name.substr(base.size() + 1)) {
    if ((digit < '0' || digit > '9') && (digit < 'a' || digit > 'f')) return false;
  }
  return true;
}

// A random name beside path (in temporary).
bool RandomNameBeside(const std::string& path, std::string& temporary) {
  static constexpr char kHex[] = "0123456789abcdef";
  unsigned char random[kTemporaryRandomBytes];
  if (ReadRandomBytes(random, sizeof(random)) != sizeof(random)) return false;
  temporary = path + '.';
  for (const unsigned char byte : random) {
    temporary += kHex[byte >> 4];
    temporary += kHex[byte & 0xF];
  }
  return true;
}

// The mode is given at open, so that the process's own creation mask applies
// as well as the saved one until start-up has taken it.
int OpenWithMasks(const char* name, int flags, mode_t permissions) {
  return open(name, flags | O_WRONLY | O_CLOEXEC, permissions & ~OsFile::GetCreationMask());
}

// Creates a new file beside path under a random name (in temporary); -1, with
// errno set, when it cannot be made.
int CreateTemporaryBeside(const std::string& path, mode_t permissions, std::string& temporary) {
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    if (!RandomNameBeside(path, temporary)) return -1;
    const int descriptor = OpenWithMasks(temporary.c_str(), O_CREAT | O_EXCL, permissions);
    if (descriptor < 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    if (RestoreOwnerBits(descriptor, permissions)) return descriptor;
    const int error = CloseKeepingError(descriptor, errno);
    unlink(temporary.c_str());
    errno = error;
    return -1;
  }
  return -1;
}

// A file without a name in path's folder: it gets one only once its bytes
// are complete and on disk, so a process killed while writing leaves nothing
// behind. -1 where the file system makes none, or where /proc, through which
// it is named, is not mounted.
int CreateUnnamedBeside(const std::string& path, mode_t permissions) {
  static const bool namable = access("/proc/self/fd", F_OK) == 0;
  if (!namable) return -1;
  const size_t slash = path.rfind('/');
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const int descriptor = OpenWithMasks(folder.c_str(), O_TMPFILE, permissions);
  if (descriptor < 0 || RestoreOwnerBits(descriptor, permissions)) return descriptor;
  close(descriptor);
  return -1;
}

// Names the unnamed file beside path under a random name (in temporary).
// Through /proc: linking a descriptor by itself needs a privilege the agent
// may lack.
bool NameUnnamedBeside(int descriptor, const std::string& path, std::string& temporary) {
  const std::string source = "/proc/self/fd/" + std::to_string(descriptor);
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    if (!RandomNameBeside(path, temporary)) return false;
    if (linkat(AT_FDCWD, source.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      return true;
    }
    if (errno != EEXIST) break;
  }
  temporary.clear();
  return false;
}

}  // namespace

void SyncParentFolder(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const int descriptor = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return;
  fsync(descriptor);
  close(descriptor);
}

int ReadWholeFile(const std::string& path, size_t maxSize, std::string& out) {
  out.clear();
  // O_NONBLOCK: opening a FIFO put in the file's place must not wait for a writer.
  const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (descriptor < 0) return errno;
  struct stat status;
  if (fstat(descriptor, &status) != 0) return CloseKeepingError(descriptor, errno);
  if (!S_ISREG(status.st_mode)) {
    return CloseKeepingError(descriptor, S_ISDIR(status.st_mode) ? EISDIR : EINVAL);
  }
  if (static_cast<uint64_t>(status.st_size) > maxSize) return CloseKeepingError(descriptor, EFBIG);
  // The file may grow while it is read: the bound holds for what is read.
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(descriptor, buffer, sizeof(buffer));
    if (got < 0) {
      if (errno == EINTR) continue;
      return CloseKeepingError(descriptor, errno);
    }
    if (got == 0) break;
    if (out.size() + static_cast<size_t>(got) > maxSize) {
      out.clear();
      return CloseKeepingError(descriptor, EFBIG);
    }
    out.append(buffer, static_cast<size_t>(got));
  }
  close(descriptor);
  return 0;
}

bool ReplaceWholeFile(const std::string& path, std::string_view bytes, mode_t permissions) {
  std::string temporary;
  int descriptor = CreateUnnamedBeside(path, permissions);
  const bool unnamed = descriptor >= 0;
  if (!unnamed) descriptor = CreateTemporaryBeside(path, permissions, temporary);
  if (descriptor < 0) return false;
  int error = WriteAll(descriptor, bytes.data(), bytes.size());
  if (error == 0 && fsync(descriptor) != 0) error = errno;
  if (error == 0 && unnamed && !NameUnnamedBeside(descriptor, path, temporary)) error = errno;
  bool done = error == 0;
  if (close(descriptor) != 0 && done) {
    done = false;
    error = errno;
  }
  if (done && rename(temporary.c_str(), path.c_str()) == 0) {
    SyncParentFolder(path);
    return true;
  }
  if (done) error = errno;
  if (!temporary.empty()) unlink(temporary.c_str());
  errno = error;
  return false;
}

bool WriteWholeFileReplacing(const char* path, const void* data, size_t length) {
  return ReplaceWholeFile(path, std::string_view(static_cast<const char*>(data), length), 0666);
}

int RemoveReplacementLeftovers(const std::string& folder,
                               std::initializer_list<std::string_view> names) {
  DIR* directory = opendir(folder.c_str());
  if (directory == nullptr) return 0;
  int removed = 0;
  while (const dirent* entry = readdir(directory)) {
    const std::string_view name = entry->d_name;
    bool leftover = false;
    for (const std::string_view base : names) leftover = leftover || IsRandomNameOf(name, base);
    struct stat status;
    if (leftover && fstatat(dirfd(directory), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(status.st_mode) && unlinkat(dirfd(directory), entry->d_name, 0) == 0) {
      ++removed;
    }
  }
  closedir(directory);
  return removed;
}

bool GetPathModTime(const std::string& path, FileModTime* modTime) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return false;
  modTime->seconds = status.st_mtim.tv_sec;
  modTime->nanoseconds = status.st_mtim.tv_nsec;
  return true;
}

bool WriteWholeFile(const char* path, const void* data, size_t length) {
  if (ReplaceWholeFile(path, std::string_view(static_cast<const char*>(data), length))) return true;
  const int error = errno;
  LogAlways("Can't open file %s with mode %d permissions %o - %d %S", path, 2, 0600, error,
            strerror(error));
  errno = error;
  return false;
}
