#include "fs/util/OsFile.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "crypto/CryptoFactory.h"
#include "logging/Log.h"
#include "util/posix/FullTransfer.h"
#include "util/posix/PosixUtil.h"
#include "util/posix/WholeFile.h"
#include "util/string/HexText.h"

namespace OsFile {

namespace {

std::atomic<mode_t> gCreationMask{0};

}  // namespace

void InitCreationMask() {
  const mode_t mask = umask(0) & 077;
  umask(mask);
  gCreationMask.store(mask, std::memory_order_relaxed);
}

mode_t GetCreationMask() {
  return gCreationMask.load(std::memory_order_relaxed);
}

bool IsDirectory(const char* path) {
  if (IsCloudPath(path)) return true;
  struct stat info;
  return lstat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

bool CreateDirectory(const char* path) {
  return MakeDirectory(path, 0777, false) == 0;
}

int MakeDirectory(const char* path, mode_t permission, bool acceptExisting) {
  errno = 0;
  if (mkdir(path, permission & 0777 & ~GetCreationMask()) == 0) return 0;
  return acceptExisting && errno == EEXIST ? 0 : -1;
}

bool ReadFully(int descriptor, void* buffer, size_t length, size_t* count, int64_t offset,
               bool stopAfterFirst) {
  return ReadFullyAt(descriptor, buffer, length, count, offset, stopAfterFirst);
}

bool WriteFully(int descriptor, const void* data, size_t length, size_t* count, int64_t offset,
                bool stopAfterFirst) {
  return WriteFullyAt(descriptor, data, length, count, offset, stopAfterFirst);
}

int64_t GetLinkSize(const char* path) {
  struct stat info;
  if (lstat(path, &info) != 0) return -1;
  return info.st_size;
}

namespace {

// The open file's bytes; null, with errno set, on failure.
char* ReadOpenFile(int descriptor, size_t* length, uint64_t sizeLimit) {
  struct stat status;
  if (fstat(descriptor, &status) != 0) return nullptr;
  if (!S_ISREG(status.st_mode)) {
    errno = EINVAL;
    return nullptr;
  }
  const auto size = static_cast<uint64_t>(status.st_size);
  if ((sizeLimit != 0 && size > sizeLimit) || size >= SIZE_MAX) {
    errno = ENOMEM;
    return nullptr;
  }
  auto* bytes = static_cast<char*>(malloc(size + 1));
  if (bytes == nullptr) return nullptr;
  const int result = ReadExact(descriptor, bytes, size);
  if (result != 0) {
    free(bytes);
    errno = result == 2 ? EIO : result;
    return nullptr;
  }
  bytes[size] = '\0';
  *length = size;
  return bytes;
}

}  // namespace

char* ReadAll(const char* path, size_t* length, uint64_t sizeLimit) {
  *length = 0;
  // Non-blocking, so that a FIFO at the path cannot hold the caller.
  const int descriptor = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (descriptor < 0) return nullptr;
  char* bytes = ReadOpenFile(descriptor, length, sizeLimit);
  const int error = errno;
  close(descriptor);
  errno = error;
  return bytes;
}

bool Exists(const char* path) {
  struct stat info;
  return lstat(path, &info) == 0;
}

bool GetEntryStatus(const char* path, struct stat* status) {
  return lstat(path, status) == 0;
}

bool ReadLinkTarget(const char* path, std::string* target) {
  struct stat info;
  if (lstat(path, &info) != 0) return false;
  // The link's size is its target's length; a target that filled the spare
  // byte too was replaced by a longer one meanwhile.
  std::string buffer(static_cast<size_t>(info.st_size) + 1, '\0');
  const ssize_t length = readlink(path, buffer.data(), buffer.size());
  if (length < 0) return false;
  if (static_cast<size_t>(length) == buffer.size()) {
    errno = EAGAIN;
    return false;
  }
  buffer.resize(static_cast<size_t>(length));
  *target = std::move(buffer);
  return true;
}

EntryKind GetEntryKind(const char* path) {
  struct stat info;
  if (lstat(path, &info) != 0) return EntryKind::kNone;
  if (S_ISREG(info.st_mode)) return EntryKind::kFile;
  if (S_ISDIR(info.st_mode)) return EntryKind::kDirectory;
  if (S_ISLNK(info.st_mode)) return EntryKind::kLink;
  return EntryKind::kOther;
}

bool DeleteFile(const char* path) {
  return unlink(path) == 0;
}

namespace {

// A folder is reported after its contents; everything else, an entry that
// could not be examined included, is unlinked.
int RemoveTreeEntry(const char* path, const struct stat*, int kind, FTW*) {
  if (kind == FTW_DP) {
    rmdir(path);
  } else {
    unlink(path);
  }
  return 0;
}

// Descriptors the walk may hold open at once.
constexpr int kTreeWalkDescriptors = 64;

}  // namespace

bool DeleteTree(const char* path) {
  return nftw(path, RemoveTreeEntry, kTreeWalkDescriptors, FTW_PHYS | FTW_DEPTH) == 0;
}

bool MoveFile(const char* oldPath, const char* newPath) {
  return rename(oldPath, newPath) == 0;
}

bool MoveFileReplacing(const char* from, const char* to) {
  if (strcmp(from, to) == 0) {
    ASSERT_FAILED();
    return true;
  }
  struct stat info;
  if (lstat(from, &info) != 0 || !S_ISREG(info.st_mode)) return false;
  if (rename(from, to) == 0) return true;
  if (errno != EXDEV) return false;
  size_t length = 0;
  char* bytes = ReadAll(from, &length, 0);
  if (bytes == nullptr) return false;
  const bool copied = ReplaceWholeFile(to, std::string_view(bytes, length));
  free(bytes);
  return copied && unlink(from) == 0;
}

namespace {

constexpr size_t kCopyBlockSize = 256 * 1024;

// The bytes of one open file into another, then to the disk; errno tells a
// failure.
bool CopyOpenFile(int source, int target) {
  std::unique_ptr<unsigned char[]> block(new unsigned char[kCopyBlockSize]);
  while (true) {
    size_t count = 0;
    if (!ReadFully(source, block.get(), kCopyBlockSize, &count)) return false;
    if (count == 0) break;
    if (!WriteFully(target, block.get(), count, nullptr)) return false;
    if (count < kCopyBlockSize) break;
  }
  return fsync(target) == 0;
}

}  // namespace

bool CopyFile(const char* from, const char* to) {
  const int source = open(from, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (source < 0) return false;
  struct stat info;
  const bool examined = fstat(source, &info) == 0;
  if (!examined || !S_ISREG(info.st_mode)) {
    const int error = examined ? EINVAL : errno;
    close(source);
    errno = error;
    return false;
  }
  const int target = Open(to, kCreateReplacing, kAccessWrite, 0);
  if (target < 0) {
    const int error = errno;
    close(source);
    errno = error;
    return false;
  }
  bool copied = CopyOpenFile(source, target);
  int error = errno;
  if (close(target) != 0 && copied) {
    copied = false;
    error = errno;
  }
  close(source);
  if (!copied) unlink(to);
  errno = error;
  return copied;
}

int Open(const char* path, int disposition, int access, int flags) {
  int openFlags = flags | O_CLOEXEC;
  switch (access) {
    case kAccessRead:
      openFlags |= O_RDONLY;
      break;
    case kAccessWrite:
      openFlags |= O_WRONLY;
      break;
    case kAccessReadWrite:
      openFlags |= O_RDWR;
      break;
    default:
      errno = EINVAL;
      return -1;
  }
  switch (disposition) {
    case kOpenExisting:
      return open(path, openFlags);
    case kCreateReplacing:
      if (unlink(path) != 0 && errno != ENOENT) return -1;
      // O_EXCL: a link put at the path after the unlink is refused, not followed.
      return open(path, openFlags | O_CREAT | O_EXCL | O_TRUNC, 0600);
    default:
      errno = EINVAL;
      return -1;
  }
}

int64_t Seek(int descriptor, int64_t offset, int whence) {
  if (offset < INT32_MIN || offset > INT32_MAX) {
    errno = EOVERFLOW;
    return -1;
  }
  return lseek(descriptor, static_cast<off_t>(offset), whence);
}

void Close(int descriptor) {
  if (descriptor != -1) close(descriptor);
}

int64_t GetRegularFileSize(int descriptor) {
  struct stat status;
  if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) return -1;
  return status.st_size;
}

namespace {

constexpr std::string_view kGuardPrefix = "d10:.fileguard40:";
constexpr std::string_view kOlderGuardPrefix = "d10:file_guard40:";
constexpr size_t kDigestSize = 20;
constexpr size_t kHexDigits = 2 * kDigestSize;
constexpr size_t kRecordSize = 17 + kHexDigits;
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
    if (high < 0 || low < 0 || ((high << 4) | low) != digest[i]) return false;
  }
  return true;
}

}  // namespace

int WriteGuarded(int descriptor, const void* data, size_t length) {
  const char* bytes = static_cast<const char*>(data);
  if (length == 0 || bytes[0] != 'd') return WriteAll(descriptor, bytes, length);
  unsigned char digest[kDigestSize];
  if (!Sha1Of(bytes, length, digest)) return EIO;
  char record[kRecordSize];
  memcpy(record, kGuardPrefix.data(), kGuardPrefix.size());
  WriteUpperHex(digest, kDigestSize, record + kGuardPrefix.size());
  const int result = WriteAll(descriptor, record, sizeof(record));
  return result != 0 ? result : WriteAll(descriptor, bytes + 1, length - 1);
}

char* ReadGuardedFile(const char* path, size_t* length, int* status, uint64_t sizeLimit) {
  size_t size = 0;
  char* bytes = ReadAll(path, &size, sizeLimit);
  *length = 0;
  if (bytes == nullptr) {
    *status = errno == ENOENT ? kGuardedMissing : kGuardedUnreadable;
    return nullptr;
  }
  const std::string_view text(bytes, size);
  if (size > kRecordSize - 1 &&
      (text.starts_with(kGuardPrefix) || text.starts_with(kOlderGuardPrefix))) {
    // The content is the leading "d" and what follows the record.
    const size_t rest = size - kRecordSize;
    unsigned char digest[kDigestSize];
    char hex[kHexDigits];
    memcpy(hex, bytes + kGuardPrefix.size(), kHexDigits);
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
