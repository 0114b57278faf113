#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fs/util/OsFile.h"
#include "logging/Log.h"
#include "util/linux/FolderRoots.h"
#include "util/posix/ExtendedAttributes.h"

namespace OsFile {

namespace {

constexpr size_t kCopyBufferSize = 16384;

// Logs one failure of a copy and leaves errno as it found it.
template <typename... Args>
void LogCopyFailure(FormatFor<Args..., int, const char*> format, Args... args) {
  const int error = errno;
  log_call::Always(format.text(), args..., error, strerror(error));
  errno = error;
}

enum class CopyEnd { kComplete, kReadFailed, kWriteFailed };

// The bytes of source into target through one bounded buffer, retrying
// interrupted and partial transfers; each failure is logged.
CopyEnd CopyContent(int source, int target, const char* from, const char* to) {
  std::unique_ptr<char[]> buffer(new char[kCopyBufferSize]);
  while (true) {
    const ssize_t count = read(source, buffer.get(), kCopyBufferSize);
    if (count < 0) {
      if (errno == EINTR) continue;
      LogCopyFailure("Can't read from file %S - %d %s", from);
      return CopyEnd::kReadFailed;
    }
    if (count == 0) return CopyEnd::kComplete;
    size_t written = 0;
    while (written < static_cast<size_t>(count)) {
      const ssize_t step =
          write(target, buffer.get() + written, static_cast<size_t>(count) - written);
      if (step < 0 && errno == EINTR) continue;
      if (step <= 0) {
        if (step == 0) errno = EIO;
        LogCopyFailure("Can't write %d bytes to file %S - %d %s",
                       static_cast<int>(static_cast<size_t>(count) - written), to);
        return CopyEnd::kWriteFailed;
      }
      written += static_cast<size_t>(step);
    }
  }
}

// Every named stream of from onto to, an empty one included. A stream that
// cannot be copied is left out: the data copy stands on its own, also on a
// file system without streams.
void CopyStreams(const char* from, const char* to) {
  const ssize_t needed = ListExtendedAttributes(from, nullptr, 0);
  if (needed <= 0) return;
  std::vector<char> names(static_cast<size_t>(needed));
  const ssize_t length = ListExtendedAttributes(from, names.data(), names.size());
  if (length <= 0) return;
  std::vector<char> value;
  for (size_t at = 0; at < static_cast<size_t>(length); at += strlen(names.data() + at) + 1) {
    const char* name = names.data() + at;
    const ssize_t size = GetExtendedAttribute(from, name, nullptr, 0);
    if (size < 0) continue;
    value.resize(static_cast<size_t>(size));
    const ssize_t read = GetExtendedAttribute(from, name, value.data(), value.size());
    if (read >= 0) SetExtendedAttribute(to, name, value.data(), static_cast<size_t>(read));
  }
}

void CloseKeepingError(int* descriptor) {
  const int error = errno;
  Close(descriptor);
  errno = error;
}

// Opens from for a copy and examines it; -1 (logged, errno kept) on failure.
int OpenCopySource(const char* from, struct stat* status) {
  int source = FolderRoots::Open(from, O_RDONLY | O_CLOEXEC, 0);
  if (source < 0) {
    LogCopyFailure("Can't copy file %S - %d %s", from);
    return -1;
  }
  if (fstat(source, status) != 0) {
    LogCopyFailure("Can't stat file %S - %d %s", from);
    CloseKeepingError(&source);
    return -1;
  }
  return source;
}

// Creates the copy's file (a link at the path is refused, never followed)
// with exactly the source's permission bits; -1 (logged) on failure.
int CreateCopyTarget(const char* from, const char* to, mode_t permission) {
  const int target = FolderRoots::Open(
      to, O_WRONLY | O_CREAT | O_TRUNC | O_EXCL | O_NOFOLLOW | O_CLOEXEC, permission);
  if (target < 0) {
    LogCopyFailure("Can't copy file %S to %S - %d %s", from, to);
    return -1;
  }
  // The process's creation mask must not narrow the copy.
  fchmod(target, permission);
  return target;
}

// Content and streams of the open source into the new file at to; true when
// the content was copied whole.
bool CopyInto(int source, int target, const char* from, const char* to) {
  const CopyEnd end = CopyContent(source, target, from, to);
  if (end != CopyEnd::kWriteFailed) {
    const int error = errno;
    CopyStreams(from, to);
    errno = error;
  }
  return end == CopyEnd::kComplete;
}

std::atomic<unsigned> gReplaceCounter{0};

// The file at from copied to a new file beside to, synced, then renamed over
// to: to holds the old file or the new one, never a part and never nothing.
bool ReplaceByCopy(const char* from, const char* to) {
  struct stat status;
  int source = OpenCopySource(from, &status);
  if (source < 0) return false;
  const mode_t permission = status.st_mode & 0777;
  int target = -1;
  std::string temporary;
  for (int attempt = 0; attempt < 100 && target < 0; ++attempt) {
    char suffix[40];
    snprintf(suffix, sizeof(suffix), ".%08x-%04x.move", static_cast<unsigned>(getpid()),
             gReplaceCounter.fetch_add(1) + 1);
    temporary = std::string(to) + suffix;
    target = FolderRoots::Open(temporary.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, permission);
    if (target < 0 && errno != EEXIST) break;
  }
  if (target < 0) {
    LogCopyFailure("Can't copy file %S to %S - %d %s", from, temporary.c_str());
    CloseKeepingError(&source);
    return false;
  }
  fchmod(target, permission);
  bool moved = CopyInto(source, target, from, temporary.c_str()) && fsync(target) == 0;
  CloseKeepingError(&source);
  if (close(target) != 0) moved = false;
  moved = moved && FolderRoots::Rename(temporary.c_str(), to, 0) == 0;
  if (!moved) {
    const int error = errno;
    FolderRoots::Unlink(temporary.c_str());
    errno = error;
  }
  return moved;
}

}  // namespace

bool CopyFile(const char* from, const char* to, bool) {
  if (IsDirectory(from)) return false;
  struct stat status;
  int source = OpenCopySource(from, &status);
  if (source < 0) return false;
  // Removed first, so that other hard links keep the old content.
  FolderRoots::Unlink(to);
  int target = CreateCopyTarget(from, to, status.st_mode & 0777);
  if (target < 0) {
    CloseKeepingError(&source);
    return false;
  }
  const bool copied = CopyInto(source, target, from, to);
  CloseKeepingError(&source);
  CloseKeepingError(&target);
  return copied;
}

bool MoveFileReplace(const char* from, const char* to) {
  if (strcmp(from, to) == 0) {
    ASSERT_FAILED();
    return true;
  }
  struct stat status;
  if (FolderRoots::Stat(from, &status, false) != 0 || !S_ISREG(status.st_mode)) return false;
  if (FolderRoots::Rename(from, to, 0) == 0) return true;
  if (errno != EXDEV) return false;
  return ReplaceByCopy(from, to) && FolderRoots::Unlink(from) == 0;
}

}  // namespace OsFile
