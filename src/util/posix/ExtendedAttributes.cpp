#include "util/posix/ExtendedAttributes.h"

#include <linux/limits.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "logging/Log.h"
#include "util/Memory.h"

namespace {

constexpr std::string_view kUserPrefix = "user.";

// The system's name of a user attribute; false (errno EINVAL) for a null
// path or name, which is a caller's bug.
bool SystemName(const char* path, const char* name, std::string& out) {
  if (path == nullptr || name == nullptr) {
    ASSERT_FAILED();
    errno = EINVAL;
    return false;
  }
  // A name that already names a user attribute stands as it is.
  if (std::string_view(name).starts_with(kUserPrefix)) {
    out.assign(name);
  } else {
    out.assign(kUserPrefix);
    out += name;
  }
  return true;
}

struct MemoryFree {
  void operator()(char* block) const { Memory::Free(block); }
};

// The system's whole name list of path (links followed) into list: its
// length, or the system's result when that is not positive. One call into a
// buffer of the largest size the system lists, so a list that grows meanwhile
// can not come back cut short.
ssize_t ReadSystemList(const char* path, std::unique_ptr<char, MemoryFree>& list) {
  list.reset(static_cast<char*>(Memory::Alloc(XATTR_LIST_MAX)));
  if (!list) ASSERT_FATAL();
  return listxattr(path, list.get(), XATTR_LIST_MAX);
}

}  // namespace

ssize_t GetExtendedAttribute(const char* path, const char* name, void* buffer, size_t size) {
  std::string systemName;
  if (!SystemName(path, name, systemName)) return -1;
  return lgetxattr(path, systemName.c_str(), buffer, buffer == nullptr ? 0 : size);
}

ssize_t SetExtendedAttribute(const char* path, const char* name, const void* data, size_t size) {
  std::string systemName;
  if (!SystemName(path, name, systemName)) return -1;
  if (lsetxattr(path, systemName.c_str(), data, size, 0) != 0) return -1;
  return static_cast<ssize_t>(size);
}

int RemoveExtendedAttribute(const char* path, const char* name) {
  std::string systemName;
  if (!SystemName(path, name, systemName)) return -1;
  return lremovexattr(path, systemName.c_str());
}

ssize_t ListExtendedAttributes(const char* path, char* buffer, size_t size) {
  std::unique_ptr<char, MemoryFree> list;
  const ssize_t length = ReadSystemList(path, list);
  if (length <= 0) return length;
  if (buffer == nullptr || size == 0)
    return ConvertExtendedAttributeList(list.get(), static_cast<size_t>(length), nullptr, 0);
  const ssize_t converted =
      ConvertExtendedAttributeList(list.get(), static_cast<size_t>(length), buffer, size);
  if (converted < 0) errno = ERANGE;
  return converted;
}

ssize_t ConvertExtendedAttributeList(const char* list, size_t length, char* out, size_t outSize) {
  size_t written = 0;
  size_t position = 0;
  while (position < length) {
    const char* entry = list + position;
    const void* end = memchr(entry, '\0', length - position);
    if (end == nullptr) break;
    const std::string_view name(entry, static_cast<size_t>(static_cast<const char*>(end) - entry));
    position += name.size() + 1;
    if (!name.starts_with(kUserPrefix) || name.size() == kUserPrefix.size()) continue;
    const std::string_view userName = name.substr(kUserPrefix.size());
    if (out != nullptr) {
      if (outSize - written < userName.size() + 1) return -1;
      memcpy(out + written, userName.data(), userName.size());
      out[written + userName.size()] = '\0';
    }
    written += userName.size() + 1;
  }
  return static_cast<ssize_t>(written);
}

std::string_view ListedExtendedAttributeName(std::string_view name) {
  return name.starts_with(kUserPrefix) ? name.substr(kUserPrefix.size()) : name;
}
