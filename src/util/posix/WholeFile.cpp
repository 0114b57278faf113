#include "util/posix/WholeFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "fs/util/AtomicSave.h"
#include "logging/Log.h"

namespace {

int CloseKeepingError(int descriptor, int error) {
  close(descriptor);
  return error;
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
  AtomicSaveOptions options;
  options.permissions = permissions;
  options.write = [bytes](int descriptor) {
    return WriteAll(descriptor, bytes.data(), bytes.size());
  };
  int error = 0;
  if (SaveAtomically(path, options, &error)) return true;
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
    for (const std::string_view base : names) leftover = leftover || IsTemporaryNameOf(name, base);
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
