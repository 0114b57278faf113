#include "util/PathUtil.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "fs/util/OsFile.h"
#include "logging/Log.h"
#include "util/FormatArgs.h"
#include "util/posix/PosixUtil.h"
#include "util/string/Utf8.h"

namespace {

constexpr uint32_t kMaxUniqueNameAttempts = 10000;

struct FreeDeleter {
  void operator()(char* text) const { free(text); }
};

// A heap copy of text, or null when it cannot be allocated.
char* HeapCopy(std::string_view text) {
  char* copy = static_cast<char*>(malloc(text.size() + 1));
  if (copy == nullptr) return nullptr;
  if (!text.empty()) memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

bool IsNullOrEmpty(const char* text) {
  return text == nullptr || text[0] == '\0';
}

std::string_view OrEmpty(const char* text) {
  return text != nullptr ? std::string_view(text) : std::string_view();
}

// Drops empty and "." components and applies ".." lexically. The first
// component of a path without a leading "/" (a cloud path's root) is never
// dropped by "..".
std::string NormalizeAbsolute(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  const bool trailingSlash = path.size() > 1 && path.back() == '/';
  std::vector<std::string_view> kept;
  size_t position = rooted ? 1 : 0;
  while (position <= path.size()) {
    size_t end = path.find('/', position);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(position, end - position);
    position = end + 1;
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      if (!kept.empty() && (rooted || kept.size() > 1)) kept.pop_back();
      continue;
    }
    kept.push_back(component);
  }
  std::string normal = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) normal += '/';
    normal += kept[i];
  }
  if (trailingSlash && !kept.empty()) normal += '/';
  return normal;
}

}  // namespace

std::string ToAbsolutePath(const std::string& path) {
  if (path.empty()) return std::string();
  if (IsAbsolutePathSized(path.size(), path.data())) return NormalizeAbsolute(path);
  std::unique_ptr<char, FreeDeleter> current(GetCurrentDirectory());
  if (current == nullptr) return std::string();
  return NormalizeAbsolute(std::string(current.get()) + '/' + path);
}

std::string PathJoin(std::string_view directory, std::string_view name) {
  if (name.empty()) return std::string(directory);
  if (directory.empty()) return std::string(name);
  std::string joined(directory);
  if (joined.back() != '/') joined += '/';
  joined += name;
  return joined;
}

char* JoinWithDot(const char* name, const char* extension) {
  if (name == nullptr) {
    ASSERT_FAILED();
    return nullptr;
  }
  if (extension == nullptr) return HeapCopy(name);
  return HeapCopy(std::string(name) + '.' + extension);
}

char* PathJoinAlloc(const char* directory, const char* name, bool keepAbsoluteName) {
  if (keepAbsoluteName && IsAbsolutePath(name)) return HeapCopy(name);
  std::string joined(OrEmpty(directory));
  if (!joined.empty() && joined.back() != '/') joined += '/';
  joined += OrEmpty(name);
  return HeapCopy(joined);
}

namespace {

char* CombinePaths(const char* directory, const char* name, bool keepAbsoluteName) {
  if (IsNullOrEmpty(directory)) return HeapCopy(OrEmpty(name));
  if (IsNullOrEmpty(name)) return HeapCopy(directory);
  return PathJoinAlloc(directory, name, keepAbsoluteName);
}

}  // namespace

char* PathCombineAlloc(const char* directory, const char* name) {
  return CombinePaths(directory, name, true);
}

char* PathAppendAlloc(const char* directory, const char* name) {
  return CombinePaths(directory, name, false);
}

const char* GetFileName(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

const char* GetFileExtension(const char* path) {
  const char* dot = strrchr(GetFileName(path), '.');
  return dot != nullptr ? dot + 1 : nullptr;
}

std::string_view SuffixAfterLast(std::string_view text, char c) {
  const size_t last = text.rfind(c);
  return last == std::string_view::npos ? text : text.substr(last + 1);
}

const char* NextPathComponent(PathCursor& cursor) {
  const char* start = cursor.rest;
  if (start == nullptr || *start == '\0') {
    cursor.rest = nullptr;
    return nullptr;
  }
  const char* end = strchr(start, '/');
  if (end == nullptr) {
    cursor.rest = nullptr;
    return SetThreadPathText(HeapCopy(start));
  }
  const char* next = end;
  while (*next == '/') ++next;
  cursor.rest = *next != '\0' ? next : nullptr;
  return SetThreadPathText(HeapCopy(std::string_view(start, static_cast<size_t>(end - start))));
}

char* StripTrailingSlashes(char* path) {
  size_t length = strlen(path);
  while (length > 3 && path[length - 1] == '/') path[--length] = '\0';
  return path;
}

char* CutAtLastSlash(char* path) {
  char* slash = strrchr(path, '/');
  if (slash == nullptr) return path;
  if (slash - path < 3) {
    slash[1] = '\0';
  } else {
    *slash = '\0';
  }
  return path;
}

char* StripExtensionDup(const char* path) {
  const char* extension = GetFileExtension(path);
  if (extension == nullptr) return HeapCopy(path);
  return HeapCopy(std::string_view(path, static_cast<size_t>(extension - 1 - path)));
}

bool SplitPathAlloc(const char* path, char** directoryOut, char** nameOut) {
  if (IsNullOrEmpty(path)) return false;
  const std::string_view text(path);
  const size_t slash = text.rfind('/');
  const std::string_view directory =
      slash == std::string_view::npos ? std::string_view() : text.substr(0, slash);
  const std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
  char* directoryCopy = HeapCopy(directory);
  char* nameCopy = HeapCopy(name);
  if (directoryCopy == nullptr || nameCopy == nullptr) {
    free(directoryCopy);
    free(nameCopy);
    return false;
  }
  *directoryOut = directoryCopy;
  *nameOut = nameCopy;
  return true;
}

const char* SkipPathPrefix(const char* text, const char* prefix) {
  const size_t length = strlen(prefix);
  if (strncasecmp(text, prefix, length) != 0) return nullptr;
  const char* rest = text + length;
  if ((length == 0 || prefix[length - 1] != '/') && *rest != '/' && *rest != '\0') return nullptr;
  while (*rest == '/') ++rest;
  return rest;
}

char* MakeUniqueName(const char* prefix, const char* suffix) {
  uint32_t number = static_cast<uint32_t>(time(nullptr)) + 1;
  for (uint32_t attempt = 0; attempt < kMaxUniqueNameAttempts; ++attempt, ++number) {
    char* name = FormatToNewString("%s.%u.%s", prefix, number, suffix);
    const int descriptor = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (descriptor >= 0) {
      close(descriptor);
      return name;
    }
    const int error = errno;
    free(name);
    if (error != EEXIST) {
      errno = error;
      return nullptr;
    }
  }
  errno = EEXIST;
  return nullptr;
}

int CreateSubfolder(const char* parent, const char* name) {
  const std::string_view folderName(name);
  if (folderName.empty() || folderName == "." || folderName == ".." ||
      folderName.find('/') != std::string_view::npos) {
    return EINVAL;
  }
  const std::string parentWithSlash = std::string(parent) + '/';
  const std::string folder = parentWithSlash + name;
  if (OsFile::IsDirectory(folder.c_str())) return EEXIST;
  if (CreateDirectories(parentWithSlash.c_str())) {
    errno = 0;
    OsFile::CreateDirectory(folder.c_str());
  }
  return errno;
}
