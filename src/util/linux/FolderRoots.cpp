#include "util/linux/FolderRoots.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "util/linux/LinkFreeWalk.h"

namespace {

constexpr int kPathFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// One held root: its descriptor (-1 until it could be opened) and identity.
// refused, the errno of a walk that could not reach the root as checked,
// keeps every call on it and beneath it failing with that errno: nothing
// reaches such a root by name.
struct Root {
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;
  int holds = 0;
  int refused = 0;
  ~Root() {
    if (fd >= 0) close(fd);
  }
};

struct Table {
  std::shared_mutex mutex;
  std::map<std::string, std::shared_ptr<Root>, std::less<>> roots;
};

Table& Roots() {
  static Table* table = new Table();
  return *table;
}

// A root that exists when it is held is the folder its path names then,
// links followed only where no one but root and the agent's own user could
// have put them (the folder the user chose, a relocated /var/lib): another
// user's link at its path or above it fails the open (ELOOP), and the root is
// then reached by name nowhere. One that appears later is taken only as the
// walk that follows no link reaches it: a link put at its path or above it
// meanwhile is not followed (ELOOP, ENOTDIR).
bool OpenRoot(const std::string& path, Root* root, bool later) {
  const int fd = later ? OpenLinkFreeDirectory(path, false, 0) : OpenOwnLinkDirectory(path);
  struct stat status;
  if (fd < 0) return false;
  if (fstat(fd, &status) != 0) {
    close(fd);
    return false;
  }
  root->fd = fd;
  root->device = status.st_dev;
  root->inode = status.st_ino;
  return true;
}

// Where path lies beneath a held root: the root and the path relative to it
// (no leading "/"). Empty root for a path beneath none, the root itself
// included (the calls that read it take HeldRootAt's descriptor).
struct Place {
  std::shared_ptr<Root> root;
  std::string rootPath;
  std::string relative;
};

Place Find(const char* path) {
  Place place;
  if (path == nullptr || path[0] != '/') return place;
  const std::string_view text(path);
  Table& table = Roots();
  std::string_view found;
  {
    std::shared_lock lock(table.mutex);
    if (table.roots.empty()) return place;
    // The deepest held root that is a proper ancestor of path.
    for (size_t slash = text.rfind('/'); slash != std::string_view::npos && slash > 0;
         slash = text.rfind('/', slash - 1)) {
      const auto at = table.roots.find(text.substr(0, slash));
      if (at != table.roots.end()) {
        place.root = at->second;
        found = at->first;
        break;
      }
    }
    if (place.root == nullptr) return place;
    std::string_view relative = text.substr(found.size() + 1);
    while (!relative.empty() && relative.back() == '/') relative.remove_suffix(1);
    if (relative.empty()) {
      place.root.reset();
      return place;
    }
    place.relative = std::string(relative);
    place.rootPath = std::string(found);
    if (place.root->fd >= 0) return place;
  }
  // A root that did not exist when it was held is opened at its first use.
  // One that cannot be, or was refused, is not reached by name either (a link
  // put at its path would lead there): the calls fail with the open's errno
  // (OpenBeneath on no descriptor).
  int error = place.root->refused;
  if (error == 0) {
    std::unique_lock lock(table.mutex);
    if (place.root->fd < 0 &&
        !OpenRoot(std::string(text.substr(0, found.size())), place.root.get(), true)) {
      error = errno;
    }
  }
  if (error != 0) errno = error;
  return place;
}

std::atomic<bool> gNoOpenat2{false};

long CallOpenat2(int base, const char* name, int flags, mode_t mode, uint64_t resolve) {
  struct open_how how = {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = resolve;
  // A ".." resolved beneath the root fails with EAGAIN when any rename or
  // mount of the system raced the lookup, which says nothing of this path:
  // asked again, it resolves; a bound keeps a rename storm from holding us.
  long result = -1;
  for (int tries = 0; tries < 64; ++tries) {
    result = syscall(SYS_openat2, base, name, &how, sizeof(how));
    if (result >= 0 || errno != EAGAIN) break;
  }
  return result;
}

// Where openat2 is missing: each component on its parent with O_NOFOLLOW, no
// ".." at all, and no link even where a read would follow one.
int WalkOpen(int base, const std::string& relative, int flags, mode_t mode) {
  int current = base;
  size_t start = 0;
  while (true) {
    while (start < relative.size() && relative[start] == '/') ++start;
    const size_t slash = relative.find('/', start);
    const std::string name = relative.substr(start, slash - start);
    size_t rest = slash;
    while (rest != std::string::npos && rest < relative.size() && relative[rest] == '/') ++rest;
    const bool last = slash == std::string::npos || rest >= relative.size();
    int next = -1;
    if (name == "..") {
      errno = EXDEV;
    } else if (last) {
      next =
          openat(current, name.empty() ? "." : name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    } else {
      next = openat(current, name.c_str(), kPathFlags | O_NOFOLLOW);
    }
    const int error = errno;
    if (current != base) close(current);
    errno = error;
    if (next < 0 || last) return next;
    current = next;
    start = rest;
  }
}

// relative opened beneath base with flags; strict follows no link at all,
// else links are followed while they stay beneath base.
int OpenBeneath(int base, const std::string& relative, int flags, mode_t mode, bool strict) {
  // A root that could not be opened: errno is its open's.
  if (base < 0) return -1;
  if (!gNoOpenat2.load(std::memory_order_relaxed)) {
    const uint64_t resolve =
        RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (strict ? RESOLVE_NO_SYMLINKS : 0);
    const long fd =
        CallOpenat2(base, relative.empty() ? "." : relative.c_str(), flags, mode, resolve);
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    gNoOpenat2.store(true, std::memory_order_relaxed);
  }
  return WalkOpen(base, relative, flags, mode);
}

// Whether flags may change what they open (or make it).
bool Writes(int flags) {
  return (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC | O_TMPFILE)) != 0;
}

// Where a read's path holds a link given by an absolute target, which
// openat2 never follows beneath a root: the links are resolved here, one
// component at a time with none followed by the system, an absolute target
// taken only when it lies beneath the root. EXDEV for one that leads out,
// ELOOP after 40 links.
int OpenResolvingBeneath(const Place& place, int flags, mode_t mode) {
  std::vector<std::string> pending;
  const auto push = [&pending](std::string_view text) {
    std::vector<std::string> parts;
    for (size_t start = 0; start <= text.size();) {
      const size_t slash = std::min(text.find('/', start), text.size());
      if (slash > start) parts.emplace_back(text.substr(start, slash - start));
      start = slash + 1;
    }
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
  };
  push(place.relative);
  std::vector<std::string> current;
  const auto joined = [&current] {
    std::string path;
    for (const std::string& part : current) path += (path.empty() ? "" : "/") + part;
    return path.empty() ? std::string(".") : path;
  };
  int links = 0;
  while (!pending.empty()) {
    const std::string part = std::move(pending.back());
    pending.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      if (current.empty()) {
        errno = EXDEV;
        return -1;
      }
      current.pop_back();
      continue;
    }
    current.push_back(part);
    const int fd = OpenBeneath(place.root->fd, joined(), O_PATH | O_NOFOLLOW, 0, true);
    if (fd < 0) return -1;
    struct stat status {};
    char target[4096];
    ssize_t length = 0;
    const bool final = pending.empty() && (flags & O_NOFOLLOW) != 0;
    if (fstat(fd, &status) == 0 && S_ISLNK(status.st_mode) && !final) {
      length = readlinkat(fd, "", target, sizeof(target));
    }
    close(fd);
    if (!S_ISLNK(status.st_mode) || final) continue;
    if (length <= 0 || static_cast<size_t>(length) >= sizeof(target) || ++links > 40) {
      errno = length < 0 ? errno : ELOOP;
      return -1;
    }
    const std::string_view text(target, static_cast<size_t>(length));
    current.pop_back();
    if (text.front() == '/') {
      const std::string_view root(place.rootPath);
      if (!text.starts_with(root) || (text.size() > root.size() && text[root.size()] != '/')) {
        errno = EXDEV;
        return -1;
      }
      current.clear();
      push(text.substr(root.size()));
    } else {
      push(text);
    }
  }
  return OpenBeneath(place.root->fd, joined(), flags, mode, true);
}

// A read's open beneath the root, links followed while they stay beneath it.
int OpenFollowingBeneath(const Place& place, int flags, mode_t mode) {
  const int fd = OpenBeneath(place.root->fd, place.relative, flags, mode, false);
  if (fd >= 0 || errno != EXDEV) return fd;
  return OpenResolvingBeneath(place, flags, mode);
}

// The directory that holds the last component of a relative path, opened
// with no link followed, and that component's name.
class Parent {
 public:
  Parent(const Place& place) {
    std::string_view relative(place.relative);
    while (!relative.empty() && relative.back() == '/') relative.remove_suffix(1);
    const size_t slash = relative.rfind('/');
    name_ = std::string(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
    if (name_.empty() || name_ == "." || name_ == "..") {
      errno = EINVAL;
      return;
    }
    if (slash == std::string_view::npos) {
      fd_ = place.root->fd;
      return;
    }
    fd_ = OpenBeneath(place.root->fd, std::string(relative.substr(0, slash)), kPathFlags, 0, true);
    owned_ = fd_ >= 0;
  }
  ~Parent() {
    if (owned_) close(fd_);
  }
  Parent(const Parent&) = delete;
  Parent& operator=(const Parent&) = delete;

  bool Ok() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  const char* Name() const { return name_.c_str(); }

 private:
  int fd_ = -1;
  bool owned_ = false;
  std::string name_;
};

// The path of an O_PATH descriptor for calls that take no descriptor.
std::string ProcPath(int fd) {
  char text[48];
  snprintf(text, sizeof(text), "/proc/self/fd/%d", fd);
  return text;
}

int RemoveEntry(int parent, const char* name);

// Everything inside the directory open for reading as fd, which it closes;
// the errno of the last failed removal, 0 when all went.
int RemoveContents(int fd) {
  DIR* directory = fdopendir(fd);
  if (directory == nullptr) {
    const int error = errno;
    close(fd);
    return error;
  }
  int error = 0;
  while (const dirent* entry = readdir(directory)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    const int failed = RemoveEntry(dirfd(directory), entry->d_name);
    if (failed != 0) error = failed;
  }
  closedir(directory);
  return error;
}

// name in the directory of parent and everything inside it; the errno of the
// last failed removal, 0 when all went.
int RemoveEntry(int parent, const char* name) {
  struct stat status;
  if (fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISDIR(status.st_mode)) return unlinkat(parent, name, 0) == 0 ? 0 : errno;
  const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  int error = RemoveContents(fd);
  if (unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT) error = errno;
  return error;
}

// An absolute path's folder and last component: the folder reached by the
// walk that follows no link another user could have swapped in
// (OpenOwnLinkDirectory; a relative path taken from the working folder), -1
// with errno when it cannot be.
int OpenLinkFreeParent(const char* path, std::string* name) {
  std::string text(path != nullptr ? path : "");
  if (!text.empty() && text[0] != '/') {
    char* working = getcwd(nullptr, 0);
    if (working == nullptr) return -1;
    text = std::string(working) + "/" + text;
    free(working);
  }
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const size_t slash = text.rfind('/');
  *name = slash == std::string::npos ? std::string() : text.substr(slash + 1);
  if (name->empty() || *name == "." || *name == "..") {
    errno = EINVAL;
    return -1;
  }
  return OpenOwnLinkDirectory(slash == 0 ? "/" : text.substr(0, slash));
}

int Closing(int fd, int result) {
  const int error = errno;
  close(fd);
  errno = error;
  return result;
}

// The held root that path names itself, opened at its first use as Find
// opens one (its descriptor -1, errno the open's, when it cannot be); null
// for a path that names no held root.
std::shared_ptr<Root> HeldRootAt(const char* path) {
  std::string root(path != nullptr ? path : "");
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (!root.starts_with('/')) return nullptr;
  Table& table = Roots();
  std::shared_ptr<Root> held;
  {
    std::shared_lock lock(table.mutex);
    const auto at = table.roots.find(root);
    if (at == table.roots.end()) return nullptr;
    held = at->second;
    if (held->fd >= 0) return held;
  }
  if (held->refused != 0) {
    errno = held->refused;
    return held;
  }
  std::unique_lock lock(table.mutex);
  if (held->fd < 0) OpenRoot(root, held.get(), true);
  return held;
}

// Whether path names a file (no folder), reached as a root is.
bool IsFileRoot(const std::string& path) {
  std::string resolved;
  if (!ResolveOwnLinks(path, false, resolved)) return false;
  const int fd = OpenLinkFreeEntry(resolved);
  if (fd < 0) return false;
  struct stat status;
  const bool file = fstat(fd, &status) == 0 && !S_ISDIR(status.st_mode);
  close(fd);
  return file;
}

// The held root that path names, its descriptor -1 with errno the open's
// when it could not be opened (missing, another user's link on its way):
// such a root is reached by name nowhere. Only a root that is a file keeps
// its own path (null, as for a path that names no held root).
std::shared_ptr<Root> OpenedRootAt(const char* path) {
  std::shared_ptr<Root> held = HeldRootAt(path);
  if (held == nullptr || held->fd >= 0 || held->refused != 0) return held;
  const int error = errno;
  // A later open follows no link at all: a file reached through the own
  // user's link fails it with ELOOP.
  if ((error == ENOTDIR || error == ELOOP) && IsFileRoot(path)) return nullptr;
  errno = error;
  return held;
}

// fstat of a held root's descriptor, for a call on the root itself at path:
// what it reads comes from the held folder, but a root removed since, or one
// that path no longer names (moved, or a link swapped in above it), is
// missing (ENOENT), as the path says, never another folder's answer nor an
// empty folder.
int StatRoot(const Root& root, const char* path, struct stat* status) {
  // A refused root is missing too: nothing probes or makes anything next to
  // it, as it would for a file there.
  if (root.fd < 0) {
    errno = ENOENT;
    return -1;
  }
  if (fstat(root.fd, status) != 0) return -1;
  struct stat named;
  if (status->st_nlink == 0 || stat(path, &named) != 0 || named.st_dev != root.device ||
      named.st_ino != root.inode) {
    errno = ENOENT;
    return -1;
  }
  return 0;
}

// A held root's tree: everything inside it through its descriptor, then its
// own name from a parent reached with no link followed, only while that name
// still is the held folder (a link swapped in above it leads the removal to
// no other folder's entry). The errno of what is left, ENOENT when the root's
// name no longer names it; 0 when all went.
int RemoveHeldRoot(const Root& root, const char* path, int unreached) {
  if (root.fd < 0) return root.refused != 0 ? root.refused : unreached;
  const int readable = openat(root.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (readable < 0) return errno;
  int error = RemoveContents(readable);
  std::string name;
  const int parent = OpenLinkFreeParent(path, &name);
  if (parent < 0) return error != 0 ? error : errno;
  struct stat status;
  if (fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
      status.st_dev != root.device || status.st_ino != root.inode) {
    if (error == 0) error = ENOENT;
  } else if (unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    error = errno;
  }
  close(parent);
  return error;
}

// A held root removed meanwhile, made again as a folder of its own in a
// parent reached with no link another user could swap, and adopted as the
// held root: by name it would land wherever such a link leads, and the old
// descriptor reaches nothing.
int RemakeHeldRoot(const char* path, mode_t mode) {
  std::string name;
  const int parent = OpenLinkFreeParent(path, &name);
  if (parent < 0) return -1;
  if (mkdirat(parent, name.c_str(), mode) != 0) return Closing(parent, -1);
  const int made = openat(parent, name.c_str(), kPathFlags | O_NOFOLLOW);
  const int error = errno;
  close(parent);
  errno = error;
  if (made < 0) return -1;
  FolderRoots::AdoptRoot(path, made);
  return 0;
}

// A held root's own entry, for the calls that act on the entry rather than
// inside it (open, unlink, rename, link): the parent reached as a held root
// is reached, links followed only where no one but root and the agent's own
// user could have put them, and the last name, never followed there. By name
// the call would land wherever another user's link swapped in above the root
// leads. With follow, such links at the name itself are resolved first (a
// root that is a file reached through the own user's link).
class RootEntry {
 public:
  RootEntry(const char* path, bool follow, bool missing) {
    std::string text(path != nullptr ? path : "");
    if (follow) {
      std::string resolved;
      if (!ResolveOwnLinks(text, missing, resolved)) return;
      text = std::move(resolved);
    }
    fd_ = OpenLinkFreeParent(text.c_str(), &name_);
  }
  ~RootEntry() {
    if (fd_ >= 0) close(fd_);
  }
  RootEntry(const RootEntry&) = delete;
  RootEntry& operator=(const RootEntry&) = delete;

  int Fd() const { return fd_; }
  const char* Name() const { return name_.c_str(); }
  // Whether the entry can be acted on as root: reached, and for a held folder
  // still that folder (ENOENT otherwise, as the path no longer names it).
  bool Ok(const Root& root) const {
    if (fd_ < 0) return false;
    if (root.fd < 0) return true;
    struct stat status;
    if (fstatat(fd_, name_.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (status.st_dev == root.device && status.st_ino == root.inode) return true;
    errno = ENOENT;
    return false;
  }

 private:
  int fd_ = -1;
  std::string name_;
};

// The held root that path names, when a call on its own entry may proceed:
// null for a path that names none; one refused fails the call (errno set).
std::shared_ptr<Root> RootOwnPath(const char* path, bool* refused) {
  std::shared_ptr<Root> held = HeldRootAt(path);
  *refused = held != nullptr && held->refused != 0;
  if (*refused) errno = held->refused;
  return held;
}

// A held root that is a file, which OpenedRootAt leaves to its path: the
// entry's O_PATH descriptor reached as RootEntry reaches it (a final link of
// the own user's followed only with follow), -1 with errno when it cannot
// be; -2 for a path that names no held root.
int OpenFileRootEntry(const char* path, bool follow) {
  if (HeldRootAt(path) == nullptr) return -2;
  const RootEntry entry(path, follow, false);
  if (entry.Fd() < 0) return -1;
  return openat(entry.Fd(), entry.Name(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

FolderRootHold::FolderRootHold(std::string root) : root_(std::move(root)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  if (root_.size() < 2 || root_[0] != '/') {
    root_.clear();
    return;
  }
  Table& table = Roots();
  std::unique_lock lock(table.mutex);
  std::shared_ptr<Root>& held = table.roots[root_];
  if (held == nullptr) {
    held = std::make_shared<Root>();
    OpenRoot(root_, held.get(), false);
  }
  ++held->holds;
}

FolderRootHold::~FolderRootHold() {
  if (root_.empty()) return;
  Table& table = Roots();
  std::unique_lock lock(table.mutex);
  const auto at = table.roots.find(root_);
  if (at != table.roots.end() && --at->second->holds == 0) table.roots.erase(at);
}

namespace FolderRoots {

bool AdoptRoot(const std::string& root, int descriptor) {
  const int walkError = descriptor < 0 ? errno : 0;
  std::string path = root;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  struct stat status;
  Table& table = Roots();
  std::unique_lock lock(table.mutex);
  const auto at = table.roots.find(path);
  if (at == table.roots.end()) {
    if (descriptor >= 0) close(descriptor);
    return false;
  }
  // A new entry, so that a call still using the old descriptor keeps it
  // until it is done.
  auto adopted = std::make_shared<Root>();
  adopted->holds = at->second->holds;
  if (descriptor >= 0 && fstat(descriptor, &status) == 0 && S_ISDIR(status.st_mode)) {
    adopted->fd = descriptor;
    adopted->device = status.st_dev;
    adopted->inode = status.st_ino;
  } else {
    adopted->refused = walkError != 0 ? walkError : descriptor < 0 ? ENOENT : ENOTDIR;
    if (descriptor >= 0) close(descriptor);
  }
  const bool taken = adopted->fd >= 0;
  at->second = std::move(adopted);
  return taken;
}

int TakeCheckedRoot(const std::string& root, bool create) {
  const int walked = OpenLinkFreeDirectory(root, create, 0777);
  const int error = errno;
  AdoptRoot(root, walked);
  errno = error;
  return walked < 0 ? -1 : 0;
}

bool HasRootMoved(const std::string& root) {
  std::string path = root;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  Table& table = Roots();
  std::shared_lock lock(table.mutex);
  const auto at = table.roots.find(path);
  if (at == table.roots.end() || at->second->fd < 0) return false;
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return true;
  return status.st_dev != at->second->device || status.st_ino != at->second->inode;
}

int Open(const char* path, int flags, mode_t mode) {
  const Place place = Find(path);
  // A fifo put where a file was would hold the caller until someone opens
  // its other end: the open does not wait, and what it opened must be a file
  // or a folder (ENXIO otherwise), left blocking as the caller asked.
  const bool waits = (flags & (O_NONBLOCK | O_PATH)) == 0;
  const int how = flags | (waits ? O_NONBLOCK : 0);
  int opened = -1;
  if (place.root == nullptr) {
    bool refused = false;
    const std::shared_ptr<Root> held = RootOwnPath(path, &refused);
    if (refused) return -1;
    if (held == nullptr) return open(path, flags, mode);
    const RootEntry entry(path, true, (flags & O_CREAT) != 0);
    if (entry.Fd() < 0) return -1;
    opened = openat(entry.Fd(), entry.Name(), how | O_NOFOLLOW, mode);
    struct stat status;
    if (opened >= 0 && held->fd >= 0 &&
        (fstat(opened, &status) != 0 || status.st_dev != held->device ||
         status.st_ino != held->inode)) {
      errno = ENOENT;
      return Closing(opened, -1);
    }
  } else {
    opened = Writes(flags) ? OpenBeneath(place.root->fd, place.relative, how, mode, true)
                           : OpenFollowingBeneath(place, how, mode);
  }
  if (opened < 0 || !waits) return opened;
  struct stat status;
  if (fstat(opened, &status) != 0) return Closing(opened, -1);
  if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
    errno = ENXIO;
    return Closing(opened, -1);
  }
  if (fcntl(opened, F_SETFL, flags & ~O_NONBLOCK) != 0) return Closing(opened, -1);
  return opened;
}

int Stat(const char* path, struct stat* status, bool follow) {
  if (const std::shared_ptr<Root> held = OpenedRootAt(path)) return StatRoot(*held, path, status);
  const Place place = Find(path);
  if (place.root == nullptr) {
    const int entry = OpenFileRootEntry(path, follow);
    if (entry == -2) return follow ? stat(path, status) : lstat(path, status);
    if (entry < 0) return -1;
    return Closing(entry, fstat(entry, status));
  }
  // As lstat does, a link before the last component is followed (beneath
  // the root).
  const int fd = OpenFollowingBeneath(place, O_PATH | (follow ? 0 : O_NOFOLLOW), 0);
  if (fd < 0) return -1;
  return Closing(fd, fstat(fd, status));
}

int Unlink(const char* path) {
  const Place place = Find(path);
  if (place.root == nullptr) {
    bool refused = false;
    const std::shared_ptr<Root> held = RootOwnPath(path, &refused);
    if (held == nullptr) return refused ? -1 : unlink(path);
    const RootEntry entry(path, false, false);
    return !refused && entry.Ok(*held) ? unlinkat(entry.Fd(), entry.Name(), 0) : -1;
  }
  const Parent parent(place);
  return parent.Ok() ? unlinkat(parent.Fd(), parent.Name(), 0) : -1;
}

int RemoveDirectory(const char* path) {
  const Place place = Find(path);
  if (place.root == nullptr) {
    bool refused = false;
    const std::shared_ptr<Root> held = RootOwnPath(path, &refused);
    if (held == nullptr) return refused ? -1 : rmdir(path);
    const RootEntry entry(path, false, false);
    return !refused && entry.Ok(*held) ? unlinkat(entry.Fd(), entry.Name(), AT_REMOVEDIR) : -1;
  }
  const Parent parent(place);
  return parent.Ok() ? unlinkat(parent.Fd(), parent.Name(), AT_REMOVEDIR) : -1;
}

int MakeDirectory(const char* path, mode_t mode) {
  // A held root that stands is there already; made by name it would land
  // wherever a link swapped in above it leads.
  if (const std::shared_ptr<Root> held = OpenedRootAt(path); held != nullptr) {
    struct stat status;
    if (held->refused != 0) {
      errno = held->refused;
      return -1;
    }
    // Missing (or not reached) as held: made only where the walk leads.
    if (held->fd < 0) return RemakeHeldRoot(path, mode);
    if (fstat(held->fd, &status) == 0 && status.st_nlink != 0) {
      errno = EEXIST;
      return -1;
    }
    return RemakeHeldRoot(path, mode);
  }
  const Place place = Find(path);
  if (place.root == nullptr) return mkdir(path, mode);
  const Parent parent(place);
  return parent.Ok() ? mkdirat(parent.Fd(), parent.Name(), mode) : -1;
}

int RemoveTree(const char* path) {
  if (const std::shared_ptr<Root> held = OpenedRootAt(path)) {
    const int error = RemoveHeldRoot(*held, path, errno);
    errno = error;
    return error == 0 ? 0 : -1;
  }
  const Place place = Find(path);
  int error = 0;
  if (place.root == nullptr) {
    // Beneath no root the folder is reached as a root would be made, and
    // below it every entry by descriptor: no link swapped in above it or
    // while it is walked leads anywhere else.
    std::string name;
    const int fd = OpenLinkFreeParent(path, &name);
    if (fd < 0) return -1;
    struct stat status;
    if (fstatat(fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return Closing(fd, -1);
    error = RemoveEntry(fd, name.c_str());
    close(fd);
  } else {
    const Parent parent(place);
    if (!parent.Ok()) return -1;
    error = RemoveEntry(parent.Fd(), parent.Name());
  }
  errno = error;
  return error == 0 ? 0 : -1;
}

int Rename(const char* from, const char* to, unsigned int flags) {
  const Place source = Find(from);
  const Place target = Find(to);
  bool refused = false;
  const std::shared_ptr<Root> heldSource = source.root ? nullptr : RootOwnPath(from, &refused);
  if (refused) return -1;
  const std::shared_ptr<Root> heldTarget = target.root ? nullptr : RootOwnPath(to, &refused);
  if (refused) return -1;
  if (source.root == nullptr && target.root == nullptr && heldSource == nullptr &&
      heldTarget == nullptr) {
    return flags == 0 ? rename(from, to) : renameat2(AT_FDCWD, from, AT_FDCWD, to, flags);
  }
  // Each side reached its own way: beneath a root, as a root's own entry, or
  // by name.
  std::unique_ptr<Parent> sourceParent;
  std::unique_ptr<Parent> targetParent;
  std::unique_ptr<RootEntry> sourceEntry;
  std::unique_ptr<RootEntry> targetEntry;
  int sourceFd = AT_FDCWD;
  int targetFd = AT_FDCWD;
  const char* sourceName = from;
  const char* targetName = to;
  if (source.root != nullptr) {
    sourceParent = std::make_unique<Parent>(source);
    if (!sourceParent->Ok()) return -1;
    sourceFd = sourceParent->Fd();
    sourceName = sourceParent->Name();
  } else if (heldSource != nullptr) {
    sourceEntry = std::make_unique<RootEntry>(from, false, false);
    if (!sourceEntry->Ok(*heldSource)) return -1;
    sourceFd = sourceEntry->Fd();
    sourceName = sourceEntry->Name();
  }
  if (target.root != nullptr) {
    targetParent = std::make_unique<Parent>(target);
    if (!targetParent->Ok()) return -1;
    targetFd = targetParent->Fd();
    targetName = targetParent->Name();
  } else if (heldTarget != nullptr) {
    targetEntry = std::make_unique<RootEntry>(to, false, false);
    if (targetEntry->Fd() < 0) return -1;
    targetFd = targetEntry->Fd();
    targetName = targetEntry->Name();
  }
  return renameat2(sourceFd, sourceName, targetFd, targetName, flags);
}

int MakeSymlink(const char* target, const char* path) {
  const Place place = Find(path);
  if (place.root == nullptr) {
    bool refused = false;
    const std::shared_ptr<Root> held = RootOwnPath(path, &refused);
    if (held == nullptr) return refused ? -1 : symlink(target, path);
    const RootEntry entry(path, false, false);
    return !refused && entry.Fd() >= 0 ? symlinkat(target, entry.Fd(), entry.Name()) : -1;
  }
  const Parent parent(place);
  return parent.Ok() ? symlinkat(target, parent.Fd(), parent.Name()) : -1;
}

int LinkDescriptor(int descriptor, const char* path) {
  // Through /proc: linking a descriptor by itself needs a privilege the
  // agent may lack.
  const std::string source = ProcPath(descriptor);
  const Place place = Find(path);
  if (place.root == nullptr) {
    bool refused = false;
    const std::shared_ptr<Root> held = RootOwnPath(path, &refused);
    if (held == nullptr) {
      return refused ? -1 : linkat(AT_FDCWD, source.c_str(), AT_FDCWD, path, AT_SYMLINK_FOLLOW);
    }
    const RootEntry entry(path, false, false);
    return !refused && entry.Fd() >= 0
               ? linkat(AT_FDCWD, source.c_str(), entry.Fd(), entry.Name(), AT_SYMLINK_FOLLOW)
               : -1;
  }
  const Parent parent(place);
  return parent.Ok()
             ? linkat(AT_FDCWD, source.c_str(), parent.Fd(), parent.Name(), AT_SYMLINK_FOLLOW)
             : -1;
}

ssize_t ReadLink(const char* path, char* buffer, size_t size) {
  const Place place = Find(path);
  if (place.root == nullptr) return readlink(path, buffer, size);
  const Parent parent(place);
  return parent.Ok() ? readlinkat(parent.Fd(), parent.Name(), buffer, size) : -1;
}

int SetTimes(const char* path, const struct timespec times[2], bool follow) {
  if (const std::shared_ptr<Root> held = OpenedRootAt(path)) {
    struct stat status;
    if (StatRoot(*held, path, &status) != 0) return -1;
    return utimensat(AT_FDCWD, ProcPath(held->fd).c_str(), times, 0);
  }
  const Place place = Find(path);
  if (place.root == nullptr) {
    if (HeldRootAt(path) == nullptr) {
      return utimensat(AT_FDCWD, path, times, follow ? 0 : AT_SYMLINK_NOFOLLOW);
    }
    const RootEntry entry(path, follow, false);
    return entry.Fd() >= 0 ? utimensat(entry.Fd(), entry.Name(), times, AT_SYMLINK_NOFOLLOW) : -1;
  }
  const Parent parent(place);
  return parent.Ok() ? utimensat(parent.Fd(), parent.Name(), times, AT_SYMLINK_NOFOLLOW) : -1;
}

int ChangeMode(const char* path, mode_t mode) {
  if (const std::shared_ptr<Root> held = OpenedRootAt(path)) {
    struct stat status;
    if (StatRoot(*held, path, &status) != 0) return -1;
    return chmod(ProcPath(held->fd).c_str(), mode);
  }
  const Place place = Find(path);
  int fd = -1;
  if (place.root == nullptr) {
    fd = OpenFileRootEntry(path, true);
    if (fd == -2) return chmod(path, mode);
  } else {
    fd = OpenBeneath(place.root->fd, place.relative, O_PATH | O_NOFOLLOW, 0, true);
  }
  if (fd < 0) return -1;
  struct stat status;
  if (fstat(fd, &status) != 0) return Closing(fd, -1);
  if (S_ISLNK(status.st_mode)) {
    errno = ELOOP;
    return Closing(fd, -1);
  }
  return Closing(fd, chmod(ProcPath(fd).c_str(), mode));
}

std::string EntryCallPath(const char* path, bool write, int* held) {
  *held = -1;
  const Place place = Find(path);
  if (place.root == nullptr) return path != nullptr ? std::string(path) : std::string();
  const int fd = write ? OpenBeneath(place.root->fd, place.relative, O_PATH | O_NOFOLLOW, 0, true)
                       : OpenFollowingBeneath(place, O_PATH | O_NOFOLLOW, 0);
  if (fd < 0) return std::string();
  *held = fd;
  return ProcPath(fd);
}

int Access(const char* path, int mode) {
  if (const std::shared_ptr<Root> held = OpenedRootAt(path)) {
    struct stat status;
    if (StatRoot(*held, path, &status) != 0) return -1;
    return faccessat(held->fd, "", mode, AT_EMPTY_PATH);
  }
  const Place place = Find(path);
  int fd = -1;
  if (place.root == nullptr) {
    fd = OpenFileRootEntry(path, true);
    if (fd == -2) return access(path, mode);
  } else {
    fd = OpenFollowingBeneath(place, O_PATH, 0);
  }
  if (fd < 0) return -1;
  return Closing(fd, faccessat(fd, "", mode, AT_EMPTY_PATH));
}

int OpenFolder(const char* path, int flags) {
  if (const std::shared_ptr<Root> held = HeldRootAt(path)) {
    if (held->refused != 0) {
      errno = held->refused;
      return -1;
    }
    return OpenBeneath(held->fd, ".", flags | O_DIRECTORY, 0, true);
  }
  const Place place = Find(path);
  if (place.root == nullptr) {
    // Beneath no root, reached as a root is: no other user's link on the way.
    if (path == nullptr || path[0] != '/') return open(path, flags | O_DIRECTORY);
    const int reached = OpenOwnLinkDirectory(path);
    if (reached < 0) return -1;
    return Closing(reached, openat(reached, ".", (flags | O_DIRECTORY) & ~O_NOFOLLOW));
  }
  return OpenBeneath(place.root->fd, place.relative, flags | O_DIRECTORY, 0, true);
}

bool OpenParentDirectory(const char* path, int* fd) {
  *fd = -1;
  const Place place = Find(path);
  if (place.root == nullptr) return false;
  const size_t slash = place.relative.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : place.relative.substr(0, slash);
  *fd = OpenBeneath(place.root->fd, folder, O_RDONLY | O_DIRECTORY, 0, true);
  return true;
}

DIR* OpenDirectory(const char* path) {
  int fd = -1;
  if (const std::shared_ptr<Root> held = OpenedRootAt(path)) {
    struct stat status;
    if (StatRoot(*held, path, &status) != 0) return nullptr;
    fd = OpenBeneath(held->fd, ".", O_RDONLY | O_DIRECTORY, 0, true);
  } else {
    const Place place = Find(path);
    if (place.root == nullptr) return opendir(path);
    fd = OpenFollowingBeneath(place, O_RDONLY | O_DIRECTORY, 0);
  }
  if (fd < 0) return nullptr;
  DIR* directory = fdopendir(fd);
  if (directory == nullptr) Closing(fd, -1);
  return directory;
}

}  // namespace FolderRoots
