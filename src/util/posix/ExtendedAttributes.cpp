#include "util/posix/ExtendedAttributes.h"

#include <linux/limits.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "logging/Log.h"
#include "util/Memory.h"
#include "util/linux/FolderRoots.h"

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

// The entry a call examines or changes: beneath a folder's root, reached
// through the root's descriptor, no link followed for a change (as a /proc path the following calls
// take onto the entry itself), so that a link swapped into the folder's tree
// never leads an attribute outside; by name elsewhere, through the calls
// that leave a final link alone.
class Entry {
 public:
  Entry(const char* path, bool write) : path_(FolderRoots::EntryCallPath(path, write, &held_)) {}
  ~Entry() {
    if (held_ >= 0) close(held_);
  }
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

  bool Ok() const { return !path_.empty(); }
  const char* Path() const { return path_.c_str(); }
  bool Held() const { return held_ >= 0; }

 private:
  int held_ = -1;
  std::string path_;
};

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
  const Entry entry(path, false);
  if (!entry.Ok()) return -1;
  return listxattr(entry.Path(), list.get(), XATTR_LIST_MAX);
}

}  // namespace

ssize_t GetExtendedAttribute(const char* path, const char* name, void* buffer, size_t size) {
  std::string systemName;
  if (!SystemName(path, name, systemName)) return -1;
  const Entry entry(path, false);
  if (!entry.Ok()) return -1;
  const size_t room = buffer == nullptr ? 0 : size;
  return entry.Held() ? getxattr(entry.Path(), systemName.c_str(), buffer, room)
                      : lgetxattr(path, systemName.c_str(), buffer, room);
}

ssize_t SetExtendedAttribute(const char* path, const char* name, const void* data, size_t size) {
  std::string systemName;
  if (!SystemName(path, name, systemName)) return -1;
  const Entry entry(path, true);
  if (!entry.Ok()) return -1;
  if ((entry.Held() ? setxattr(entry.Path(), systemName.c_str(), data, size, 0)
                    : lsetxattr(path, systemName.c_str(), data, size, 0)) != 0) {
    return -1;
  }
  return static_cast<ssize_t>(size);
}

int RemoveExtendedAttribute(const char* path, const char* name) {
  std::string systemName;
  if (!SystemName(path, name, systemName)) return -1;
  const Entry entry(path, true);
  if (!entry.Ok()) return -1;
  return entry.Held() ? removexattr(entry.Path(), systemName.c_str())
                      : lremovexattr(path, systemName.c_str());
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
