/*
 * Opens, lists, moves and deletes items below a folder through open descriptors, so that a step
 * down starts from the folder already held and not from a full path. Open adopts the root and goes
 * down one component at a time with OpenChild; both end in Adopt, which checks the device and
 * records it for the next level. List and RemoveTree rest on StatChild, and RemoveTree opens each
 * sub-folder as a SafeDirectory of its own. A failed open gives an object that is not open, with
 * the reason in error.
 */
#include "fs/util/SafeDirectory.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "util/linux/FolderRoots.h"

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

SafeDirectory::Kind KindOf(mode_t mode) {
  if (S_ISREG(mode)) return SafeDirectory::Kind::kFile;
  if (S_ISDIR(mode)) return SafeDirectory::Kind::kDirectory;
  if (S_ISLNK(mode)) return SafeDirectory::Kind::kLink;
  return SafeDirectory::Kind::kOther;
}

}  // namespace

SafeDirectory::~SafeDirectory() {
  Close();
}

// The source is left with -1, so its destructor does not close the descriptor that moved here.
SafeDirectory::SafeDirectory(SafeDirectory&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), device_(other.device_) {}

SafeDirectory& SafeDirectory::operator=(SafeDirectory&& other) noexcept {
  // Without this test a self-move would close the descriptor it is about to keep.
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    device_ = other.device_;
  }
  return *this;
}

void SafeDirectory::Close() {
  if (fd_ >= 0) close(fd_);
  // A second Close must do nothing: the system may have given the same number to another file by
  // then.
  fd_ = -1;
}

bool SafeDirectory::IsPlainRelativePath(std::string_view relative, char separator) {
  if (relative.empty()) return true;
  if (relative.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  for (;;) {
    const size_t end = relative.find(separator, start);
    const std::string_view component = relative.substr(
        start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // With "/" as separator, "/a" gives an empty first component, "a//b" an empty middle one and
    // "a/" an empty last one, so this one test refuses all three.
    if (component.empty() || component == "." || component == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

SafeDirectory SafeDirectory::Open(const std::string& root, std::string_view relative,
                                  char separator, int& error) {
  error = 0;
  if (!IsPlainRelativePath(relative, separator)) {
    error = EINVAL;
    return SafeDirectory();
  }
  // No device is passed for the root: whatever device it lies on becomes the one all deeper
  // folders are compared with.
  SafeDirectory current =
      Adopt(FolderRoots::OpenFolder(root.c_str(), kFolderFlags), nullptr, error);
  if (error != 0) return SafeDirectory();
  size_t start = 0;
  // For "a/b" the first pass takes 0 to 1, the second starts at 2, finds no separator and ends the
  // loop. An empty relative path leaves the root as the result.
  while (!relative.empty() && start <= relative.size()) {
    const size_t end = relative.find(separator, start);
    const std::string component(relative.substr(
        start, end == std::string_view::npos ? std::string_view::npos : end - start));
    // The child is opened through the old folder first; only then does the move assignment close
    // the old descriptor. OpenChild also refuses a "/" inside a component, which matters when the
    // separator is another character.
    current = current.OpenChild(component, error);
    if (error != 0) return SafeDirectory();
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return current;
}

SafeDirectory SafeDirectory::OpenAt(int parent, const char* name, dev_t device, int& error) {
  // O_NOFOLLOW guards only the last component of a path, so name has to be a single component, as
  // OpenChild makes sure.
  return Adopt(openat(parent, name, kFolderFlags | O_NOFOLLOW), &device, error);
}

SafeDirectory SafeDirectory::Adopt(int fd, const dev_t* device, int& error) {
  error = 0;
  if (fd < 0) {
    error = errno;
    return SafeDirectory();
  }
  struct stat status;
  if (fstat(fd, &status) != 0) {
    // Read before close, which may change errno.
    error = errno;
    close(fd);
    return SafeDirectory();
  }
  if (device != nullptr && status.st_dev != *device) {
    close(fd);
    error = EXDEV;
    return SafeDirectory();
  }
  return SafeDirectory(fd, status.st_dev);
}

SafeDirectory SafeDirectory::OpenChild(const std::string& name, int& error) const {
  if (!IsOpen()) {
    error = EBADF;
    return SafeDirectory();
  }
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    error = EINVAL;
    return SafeDirectory();
  }
  return OpenAt(fd_, name.c_str(), device_, error);
}

int SafeDirectory::StatChild(const std::string& name, Item& item) const {
  if (!IsOpen()) return EBADF;
  if (fstatat(fd_, name.c_str(), &item.status, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  item.name = name;
  item.kind = KindOf(item.status.st_mode);
  return 0;
}

int SafeDirectory::List(std::vector<Item>& items) const {
  if (!IsOpen()) return EBADF;
  // The stream takes its own descriptor, so that closing it leaves ours.
  const int copy = openat(fd_, ".", kFolderFlags);
  // Opening "." anew, unlike dup, gives a read position of its own, so repeated or parallel
  // listings each start at the first entry.
  if (copy < 0) return errno;
  // On success the stream owns copy and closedir closes it; on failure copy is still ours to
  // close.
  DIR* stream = fdopendir(copy);
  if (stream == nullptr) {
    const int error = errno;
    close(copy);
    return error;
  }
  int result = 0;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. The
    // calls in the loop body may change errno, so it is cleared on each pass.
    errno = 0;
    const struct dirent* entry = readdir(stream);
    if (entry == nullptr) {
      result = errno;
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    Item item;
    const int error = StatChild(name, item);
    if (error == ENOENT) continue;
    if (error != 0) {
      item.name = name;
      item.kind = Kind::kOther;
      item.error = error;
    }
    items.push_back(std::move(item));
  }
  closedir(stream);
  return result;
}

int SafeDirectory::RemoveChild(const std::string& name) const {
  Item item;
  const int error = StatChild(name, item);
  if (error != 0) return error;
  const int flags = item.kind == Kind::kDirectory ? AT_REMOVEDIR : 0;
  // A folder that is a mount point shows the device of the mounted file system, so it is refused
  // before the system is asked to remove it.
  if (item.kind == Kind::kDirectory && item.status.st_dev != device_) return EXDEV;
  return unlinkat(fd_, name.c_str(), flags) == 0 ? 0 : errno;
}

int SafeDirectory::RemoveTree(const std::string& name,
                              const std::function<void(const std::string&, int)>& failed) const {
  const auto report = [&](const std::string& path, int error) {
    if (failed) failed(path, error);
    return error;
  };
  Item item;
  int error = StatChild(name, item);
  if (error != 0) return report(name, error);
  if (item.kind == Kind::kDirectory) {
    // If the folder was swapped for a link since StatChild, this open fails instead of going
    // through the link.
    SafeDirectory folder = OpenChild(name, error);
    std::vector<Item> items;
    // The listing is complete before the first removal, so deleting does not disturb a running
    // readdir.
    if (error == 0) error = folder.List(items);
    if (error != 0) return report(name, error);
    for (const Item& child : items) {
      // Each level puts its own name in front: a failure at "c" in "a/b" is passed up as "c", then
      // "b/c", then "a/b/c".
      error = folder.RemoveTree(
          child.name, [&](const std::string& path, int code) { report(name + "/" + path, code); });
      // Already reported at the level where it happened, so it is only passed on here.
      if (error != 0) return error;
    }
  }
  error = RemoveChild(name);
  return error != 0 ? report(name, error) : 0;
}

int SafeDirectory::RenameChild(const std::string& name, const std::string& target) const {
  if (!IsOpen()) return EBADF;
  if (renameat2(fd_, name.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
  return errno;
}
