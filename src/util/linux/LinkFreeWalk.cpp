#include "util/linux/LinkFreeWalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace {

int OpenComponent(int parent, const std::string& name) {
  struct open_how how = {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(syscall(SYS_openat2, parent, name.c_str(), &how, sizeof(how)));
}

}  // namespace

int OpenLinkFreeDirectory(const std::string& path, bool create, mode_t mode) {
  if (path.empty() || path[0] != '/') {
    errno = EINVAL;
    return -1;
  }
  int current = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  std::string_view rest(path);
  while (current >= 0) {
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    if (rest.empty()) return current;
    const size_t slash = rest.find('/');
    const std::string name(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (name == "." || name == "..") {
      close(current);
      errno = EINVAL;
      return -1;
    }
    int next = OpenComponent(current, name);
    // Made by another meanwhile is as good as made here: it is opened, and
    // checked, the same way.
    if (next < 0 && errno == ENOENT && create &&
        (MakeDirectoryAt(current, name, mode) == 0 || errno == EEXIST)) {
      next = OpenComponent(current, name);
    }
    const int error = errno;
    close(current);
    errno = error;
    current = next;
  }
  return -1;
}

int OpenLinkFreeEntry(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const size_t slash = trimmed.rfind('/');
  if (slash == std::string::npos || trimmed == "/") return OpenLinkFreeDirectory(trimmed, false, 0);
  const std::string name = trimmed.substr(slash + 1);
  if (name == "." || name == "..") {
    errno = EINVAL;
    return -1;
  }
  const int parent = OpenLinkFreeDirectory(slash == 0 ? "/" : trimmed.substr(0, slash), false, 0);
  if (parent < 0) return -1;
  struct open_how how = {};
  how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const int entry = static_cast<int>(syscall(SYS_openat2, parent, name.c_str(), &how, sizeof(how)));
  int error = entry < 0 ? errno : 0;
  close(parent);
  struct stat status {};
  if (entry >= 0 && fstat(entry, &status) != 0) error = errno;
  if (entry >= 0 && (error != 0 || S_ISLNK(status.st_mode))) {
    close(entry);
    errno = error != 0 ? error : ELOOP;
    return -1;
  }
  errno = error;
  return entry;
}

int MakeDirectoryAt(int parent, const std::string& name, mode_t mode) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    errno = EINVAL;
    return -1;
  }
  return mkdirat(parent, name.c_str(), mode & 0777);
}

int ListLinkFreeDirectory(const std::string& path, std::vector<std::string>* names) {
  const int handle = OpenLinkFreeDirectory(path, false, 0);
  if (handle < 0) return errno;
  // Read through the handle the walk checked, never by the name again.
  const int readable = openat(handle, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int openError = errno;
  close(handle);
  if (readable < 0) return openError;
  DIR* directory = fdopendir(readable);
  if (directory == nullptr) {
    const int error = errno;
    close(readable);
    return error;
  }
  errno = 0;
  while (const struct dirent* entry = readdir(directory)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
      names->emplace_back(entry->d_name);
    }
    errno = 0;
  }
  const int error = errno;
  closedir(directory);
  return error;
}

void CloseLinkFreeDirectory(int descriptor) {
  if (descriptor >= 0) close(descriptor);
}
