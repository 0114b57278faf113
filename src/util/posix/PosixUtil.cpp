#include "util/posix/PosixUtil.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "fs/util/OsFile.h"
#include "logging/Log.h"
#include "util/FormatArgs.h"
#include "util/PathUtil.h"
#include "util/TimeBase.h"
#include "util/linux/LinkFreeWalk.h"
#include "util/posix/FullTransfer.h"

namespace {

// Most open descriptors the agent asks for at start-up.
constexpr rlim_t kOpenFileLimitGoal = 8192;

}  // namespace

void* MemDup(const void* block, size_t size) {
  if (block == nullptr) return nullptr;
  void* copy = malloc(size);
  if (copy == nullptr) return nullptr;
  memcpy(copy, block, size);
  return copy;
}

std::string GetEnvString(const char* name) {
  const char* value = getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

std::string TextFromCString(const char* text) {
  return text != nullptr ? std::string(text) : std::string();
}

std::vector<std::string> GetEnvironmentEntries() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return entries;
}

std::string FindProgramInPath(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::string();
  const char* searched = getenv("PATH");
  std::string_view folders = searched != nullptr ? searched : "/usr/bin:/bin";
  while (!folders.empty()) {
    const size_t end = std::min(folders.find(':'), folders.size());
    const std::string_view folder = folders.substr(0, end);
    folders.remove_prefix(std::min(end + 1, folders.size()));
    if (folder.empty() || folder.front() != '/') continue;
    std::string path(folder);
    if (path.back() != '/') path.push_back('/');
    path.append(name);
    struct stat status;
    if (stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
        access(path.c_str(), X_OK) == 0) {
      return path;
    }
  }
  return std::string();
}

std::string GetExecutablePath() {
  std::string path(256, '\0');
  for (;;) {
    const ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
    if (length < 0) return std::string();
    // readlink cuts a long path without saying so: only a result shorter
    // than the buffer is known to be whole.
    if (static_cast<size_t>(length) < path.size()) {
      path.resize(static_cast<size_t>(length));
      return path;
    }
    path.resize(path.size() * 2);
  }
}

size_t GetExecutablePath(const void* process, char* buffer, size_t size) {
  if (process != nullptr) {
    ASSERT_FAILED();
    errno = ENOSYS;
    return 0;
  }
  const std::string path = GetExecutablePath();
  if (path.empty() || size == 0) return 0;
  const size_t written = FormatToBuffer(buffer, size, "%S", path.c_str());
  if (written < path.size()) errno = ENAMETOOLONG;
  return written;
}

const char* GetSystemLanguageCode() {
  return "en";
}

const char* GetSystemCountryCode() {
  return "us";
}

void UpdateOfferHook() {}

bool IsCloudPath(std::string_view path) {
  return path.substr(0, kCloudPathPrefix.size()) == kCloudPathPrefix;
}

bool IsAbsolutePath(const char* path) {
  return path != nullptr && (path[0] == '/' || IsCloudPath(path));
}

bool IsAbsolutePathSized(size_t length, const char* path) {
  if (length == 0 || path == nullptr) return false;
  const std::string_view text(path, length);
  return text[0] == '/' || IsCloudPath(text);
}

char* GetCurrentDirectory() {
  char buffer[1025];
  if (getcwd(buffer, sizeof(buffer)) != nullptr) return strdup(buffer);
  if (errno != ERANGE && errno != ENAMETOOLONG) return nullptr;
  return getcwd(nullptr, 0);
}

bool IsExistingFolder(const char* path) {
  struct stat info {};
  return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

bool CanReadAndWrite(const char* path) {
  return access(path, R_OK | W_OK) == 0;
}

bool CreateDirectories(const char* path, mode_t mode) {
  if (IsCloudPath(path)) return true;
  std::string copy(path);
  for (size_t slash = copy.find('/', 1); slash != std::string::npos;
       slash = copy.find('/', slash + 1)) {
    copy[slash] = '\0';
    if (OsFile::MakeDirectory(copy.c_str(), mode, true) != 0) return false;
    // An existing file where a folder should be is no success.
    struct stat status;
    if (OsFile::Stat(copy.c_str(), &status, true) != 0) return false;
    if (!S_ISDIR(status.st_mode)) {
      errno = ENOTDIR;
      return false;
    }
    copy[slash] = '/';
  }
  return true;
}

namespace {

struct FreeDeleter {
  void operator()(char* text) const { free(text); }
};

// path made absolute from the current directory (false when it cannot be
// read).
bool MakeAbsolute(std::string_view path, std::string& out) {
  out.clear();
  if (path.empty() || path[0] != '/') {
    std::unique_ptr<char, FreeDeleter> current(GetCurrentDirectory());
    if (current == nullptr) return false;
    out = current.get();
    out += '/';
  }
  out += path;
  return true;
}

// What realpath gives, but for the links the own-user rule leaves alone
// (ResolveOwnLinks): another user's link is no part of a real path a root is
// then walked to; false with errno set when it fails.
bool SystemRealPath(const std::string& path, std::string& out) {
  std::string absolute;
  return MakeAbsolute(path, absolute) && ResolveOwnLinks(absolute, false, out);
}

void StripTrailingSeparators(std::string& path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
}

}  // namespace

std::string ResolveRealPath(const char* path, bool keepUnresolved) {
  if (keepUnresolved) return path != nullptr ? std::string(path) : std::string();
  if (path == nullptr || path[0] == '\0') {
    ASSERT_FAILED();
    return std::string();
  }
  std::string resolved;
  if (SystemRealPath(path, resolved)) return resolved;
  resolved = ToAbsolutePath(path);
  ASSERT_OR_REPORT(IsAbsolutePathSized(resolved.size(), resolved.data()));
  return resolved;
}

std::string RealPathJoin(std::string_view folder, std::string_view name) {
  return RealPath(PathJoin(folder, name).c_str(), false);
}

bool ResolveCanonicalPath(std::string_view path, std::string& out) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  if (IsCloudPath(path)) {
    out = ToAbsolutePath(std::string(path));
    StripTrailingSeparators(out);
    return true;
  }
  std::string absolute;
  if (!MakeAbsolute(path, absolute)) return false;
  return ResolveOwnLinks(absolute, true, out);
}

int ReadExact(int descriptor, void* buffer, size_t length) {
  size_t count = 0;
  if (!ReadFullyAt(descriptor, buffer, length, &count)) return errno;
  return count == length ? 0 : 2;
}

int ReadExactBy(int64_t deadline, int descriptor, void* buffer, size_t length) {
  constexpr int64_t kNanosecondsPerMillisecond = 1000000;
  size_t count = 0;
  while (count < length) {
    // Rounded up, so that the read never gives up before its deadline.
    const int64_t left =
        std::max<int64_t>((deadline - GetMonotonicNanoseconds() + kNanosecondsPerMillisecond - 1) /
                              kNanosecondsPerMillisecond,
                          0);
    pollfd readable{descriptor, POLLIN, 0};
    const int ready = poll(&readable, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return errno;
    if (ready == 0) {
      if (GetMonotonicNanoseconds() >= deadline) return ETIMEDOUT;
      continue;
    }
    const ssize_t got = read(descriptor, static_cast<char*>(buffer) + count, length - count);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) return 2;
    count += static_cast<size_t>(got);
  }
  return 0;
}

int WriteAll(int descriptor, const void* data, size_t length) {
  if (length == 0) return 0;
  if (data == nullptr) {
    ASSERT_FAILED();
    return EFAULT;
  }
  size_t count = 0;
  return WriteFullyAt(descriptor, data, length, &count) ? 0 : errno;
}

bool GetFileSize(const char* path, int64_t* size) {
  *size = OsFile::GetFileSize(path);
  return *size != -1;
}

bool GetFileTime(int descriptor, FileTime* creation, FileTime* access, FileTime* modification) {
  ASSERT_OR_REPORT(creation == nullptr);
  ASSERT_OR_REPORT(access == nullptr);
  struct stat status;
  if (fstat(descriptor, &status) != 0) return false;
  if (modification != nullptr) *modification = FileTime{status.st_mtim.tv_sec, 0};
  return true;
}

bool GetFileModTime(int descriptor, FileModTime* modTime) {
  struct stat status;
  if (fstat(descriptor, &status) != 0) return false;
  modTime->seconds = status.st_mtim.tv_sec;
  modTime->nanoseconds = status.st_mtim.tv_nsec;
  return true;
}

void* AlignedAlloc(size_t size, size_t alignment) {
  void* block = nullptr;
  if (posix_memalign(&block, alignment, size) != 0) ASSERT_FATAL();
  return block;
}

void AlignedFree(void* block) {
  free(block);
}

int64_t GetOpenFileLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  return limit.rlim_cur == RLIM_INFINITY ? INT64_MAX : static_cast<int64_t>(limit.rlim_cur);
}

int64_t RaiseOpenFileLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  limit.rlim_cur = std::max(limit.rlim_cur, std::min(limit.rlim_max, kOpenFileLimitGoal));
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  // An unlimited soft limit must not read as the failure value.
  return limit.rlim_cur == RLIM_INFINITY ? INT64_MAX : static_cast<int64_t>(limit.rlim_cur);
}

void OpenMissingStandardDescriptors() {
  for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor) {
    if (fcntl(descriptor, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free descriptor is this one.
    const int opened = open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != descriptor) close(opened);
  }
}

bool MarkDescriptorsCloseOnExec() {
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return true;
  // Kernels before 5.11: one descriptor at a time, up to the limit.
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  const rlim_t end = std::min<rlim_t>(limit.rlim_cur, INT_MAX);
  for (rlim_t descriptor = 3; descriptor < end; ++descriptor) {
    fcntl(static_cast<int>(descriptor), F_SETFD, FD_CLOEXEC);
  }
  return true;
}

void WriteChildFailure(int descriptor, std::string_view before, int number,
                       std::string_view after) {
  char digits[16];
  size_t start = sizeof(digits);
  auto value = static_cast<unsigned>(number);
  do {
    digits[--start] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  WriteAll(descriptor, before.data(), before.size());
  WriteAll(descriptor, digits + start, sizeof(digits) - start);
  WriteAll(descriptor, after.data(), after.size());
}

int CreatePosixThread(pthread_t* id, void* (*body)(void*), void* argument) {
  return pthread_create(id, nullptr, body, argument);
}
