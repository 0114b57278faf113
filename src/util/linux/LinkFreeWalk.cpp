#include "util/linux/LinkFreeWalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>

namespace {

int OpenComponent(int parent, const std::string& name) {
  struct open_how how = {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(syscall(SYS_openat2, parent, name.c_str(), &how, sizeof(how)));
}

bool IsOwnUser(uid_t owner) {
  return owner == 0 || owner == geteuid();
}

// Whether the entry name in the directory of parent can only have been put
// there, and only be replaced, by root or this process's own user.
bool IsOwnEntry(int parent, const std::string& name) {
  struct stat folder;
  struct stat entry;
  if (fstat(parent, &folder) != 0 ||
      fstatat(parent, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  if (!IsOwnUser(folder.st_uid)) return false;
  if ((folder.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  return (folder.st_mode & S_ISVTX) != 0 && IsOwnUser(entry.st_uid);
}

// folder (absolute, no link in it) joined with a link's target and what
// followed the link, "." and ".." taken lexically.
std::string FollowedPath(const std::string& folder, const std::string& target,
                         std::string_view rest) {
  std::string joined = target.empty() || target[0] != '/' ? folder + "/" + target : target;
  joined.append(rest);
  std::string out;
  std::string_view left(joined);
  while (!left.empty()) {
    while (!left.empty() && left.front() == '/') left.remove_prefix(1);
    const size_t slash = left.find('/');
    const std::string_view part = left.substr(0, slash);
    left = slash == std::string_view::npos ? std::string_view() : left.substr(slash);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      const size_t last = out.rfind('/');
      out.resize(last == std::string::npos ? 0 : last);
      continue;
    }
    out += '/';
    out.append(part);
  }
  return out.empty() ? std::string("/") : out;
}

}  // namespace

int OpenOwnLinkDirectory(const std::string& path) {
  if (path.empty() || path[0] != '/') {
    errno = EINVAL;
    return -1;
  }
  std::string walked;
  std::string whole = path;
  int followed = 0;
  // Whether every name walked so far is one only root or the own user can
  // change.
  bool own = true;
  int current = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  std::string_view rest(whole);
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
    // A link is followed only on a path no other user can change up to it:
    // one of theirs could swap in another folder holding another link.
    if (next < 0 && errno == ELOOP && own && IsOwnEntry(current, name)) {
      char target[PATH_MAX];
      const ssize_t length = readlinkat(current, name.c_str(), target, sizeof(target) - 1);
      close(current);
      if (length <= 0 || ++followed > 40) {
        errno = length <= 0 ? ENOENT : ELOOP;
        return -1;
      }
      // The target is walked afresh from "/" by the same rules.
      whole = FollowedPath(walked, std::string(target, static_cast<size_t>(length)), rest);
      rest = whole;
      walked.clear();
      own = true;
      current = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
      continue;
    }
    if (next >= 0 && own) own = IsOwnEntry(current, name);
    const int error = errno;
    close(current);
    errno = error;
    current = next;
    walked += '/';
    walked += name;
  }
  return -1;
}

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
