#include "util/linux/LinkFreeWalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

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

// Whether an entry (not followed) in folder can only have been put there, and
// only be replaced, by root or this process's own user.
bool IsOwnName(const struct stat& folder, const struct stat& entry) {
  if (!IsOwnUser(folder.st_uid)) return false;
  if ((folder.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  return (folder.st_mode & S_ISVTX) != 0 && IsOwnUser(entry.st_uid);
}

void DropLastName(std::string& path) {
  const size_t slash = path.rfind('/');
  path.resize(slash == 0 ? 1 : slash);
}

}  // namespace

int OpenOwnLinkDirectory(const std::string& path) {
  std::string resolved;
  for (size_t start = 0; start < path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view name(path.data() + start, end - start);
    if (name == "." || name == "..") {
      errno = EINVAL;
      return -1;
    }
    start = end + 1;
  }
  if (!ResolveOwnLinks(path, false, resolved)) return -1;
  // Walked again with no link followed: one swapped in since fails the walk.
  return OpenLinkFreeDirectory(resolved, false, 0);
}

// By name: what has been resolved holds no link, and while every name of it is
// own no one else can change what it names; past a name that is not, no link
// is followed, so what another user swaps in only changes the text's answer.
bool ResolveOwnLinks(const std::string& path, bool allowMissing, std::string& out) {
  if (path.empty() || path[0] != '/') {
    errno = EINVAL;
    return false;
  }
  std::string resolved = "/";
  // own[i]: whether every name of the first i components of resolved is
  // one only root or the own user can change.
  std::vector<bool> own{true};
  // What is left to walk; its last `given` bytes are the caller's, the rest
  // the targets of links followed.
  std::string pending = path;
  size_t given = pending.size();
  size_t position = 0;
  size_t missingDepth = 0;
  int followed = 0;
  // The folder at resolved, as last looked at (one look a name, as the
  // system's own resolution takes).
  struct stat here {};
  bool hereKnown = false;
  while (position < pending.size()) {
    size_t end = pending.find('/', position);
    if (end == std::string::npos) end = pending.size();
    const std::string name = pending.substr(position, end - position);
    const bool fromLink = pending.size() - position > given;
    position = end;
    if (name.empty() || name == ".") {
      ++position;
      continue;
    }
    if (name == "..") {
      DropLastName(resolved);
      if (own.size() > 1) own.pop_back();
      if (missingDepth > 0) --missingDepth;
      hereKnown = false;
      continue;
    }
    const std::string parent = resolved;
    if (resolved.back() != '/') resolved += '/';
    resolved += name;
    if (missingDepth > 0) {
      ++missingDepth;
      own.push_back(false);
      continue;
    }
    struct stat entry;
    if (lstat(resolved.c_str(), &entry) != 0) {
      // A link whose target is missing would make its folder wherever the
      // target names.
      if (errno != ENOENT || !allowMissing || fromLink) return false;
      missingDepth = 1;
      own.push_back(false);
      continue;
    }
    if (own.back() && !hereKnown) hereKnown = lstat(parent.c_str(), &here) == 0;
    const bool ownName = own.back() && hereKnown && IsOwnName(here, entry);
    if (!S_ISLNK(entry.st_mode)) {
      own.push_back(ownName);
      here = entry;
      hereKnown = true;
      continue;
    }
    if (!ownName || ++followed > 40) {
      errno = ELOOP;
      return false;
    }
    char target[PATH_MAX];
    const ssize_t length = readlink(resolved.c_str(), target, sizeof(target) - 1);
    if (length <= 0) {
      if (length == 0) errno = ENOENT;
      return false;
    }
    // The target is walked in the link's folder, or from "/", by the same
    // rules, and then what followed the link.
    if (target[0] == '/') {
      resolved.assign(1, '/');
      own.assign(1, true);
      hereKnown = false;
    } else {
      resolved = parent;
    }
    const std::string rest = pending.substr(position);
    given = std::min(given, rest.size());
    pending = std::string(target, static_cast<size_t>(length)) + rest;
    position = 0;
  }
  out = std::move(resolved);
  return true;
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
