#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// One local folder held open, for walks that remove or move what they find
// (the archive walk, the transfer clean-ups): every step is relative to the
// open folder, nothing below the starting folder is reached through a
// symbolic link, and nothing on another file system than the starting
// folder's is entered or removed. Items are typed with lstat semantics, so a
// link is a link whatever it points to; removing one removes the link alone.
//
// Failures are system error numbers (0 for success): ELOOP or ENOTDIR for a
// link where a folder was expected, EXDEV for a folder on another file
// system, EINVAL for a relative path that is not a plain path down.
//
// A value that owns its descriptor; movable, not copyable. Its const
// operations may run on several threads at once (they only pass the
// descriptor to the system).
class SafeDirectory {
 public:
  enum class Kind : uint8_t { kFile, kDirectory, kLink, kOther };
  struct Item {
    std::string name;
    Kind kind = Kind::kOther;
    struct stat status {};
    // Listed, but its lstat failed (kind kOther, status empty).
    int error = 0;
  };

  SafeDirectory() = default;
  ~SafeDirectory();
  SafeDirectory(SafeDirectory&& other) noexcept;
  SafeDirectory& operator=(SafeDirectory&& other) noexcept;
  SafeDirectory(const SafeDirectory&) = delete;
  SafeDirectory& operator=(const SafeDirectory&) = delete;

  // The folder root (a link at root itself is followed: it is the folder the
  // user chose; a held folder root is its held descriptor, a path beneath one
  // is reached with no link followed, FolderRoots::OpenFolder), then each component of relative
  // (split at separator, may be empty) without following links and on the root's file system. A
  // relative path that is absolute or holds an empty, "." or ".." component
  // is refused (EINVAL).
  static SafeDirectory Open(const std::string& root, std::string_view relative, char separator,
                            int& error);
  // Whether relative names a place at or below its base: not absolute, no
  // empty, "." or ".." component, no NUL. The empty text is the base itself.
  static bool IsPlainRelativePath(std::string_view relative, char separator);

  bool IsOpen() const { return fd_ >= 0; }
  dev_t GetDevice() const { return device_; }

  // The folder's items in the order the system gives them, without "." and
  // "..". An item that vanished between the listing and its lstat is left
  // out. 0, or the error that ended the listing (items read so far stay).
  int List(std::vector<Item>& items) const;
  // The item name (lstat); 0 or the error.
  int StatChild(const std::string& name, Item& item) const;
  // The sub-folder name, never through a link, on this folder's file
  // system.
  SafeDirectory OpenChild(const std::string& name, int& error) const;
  // Removes the item name itself: a file, link or other item is unlinked, a
  // folder removed when empty. The item is typed again first, so a folder
  // swapped for a link meanwhile is unlinked as the link it now is.
  int RemoveChild(const std::string& name) const;
  // Removes name with everything inside it, depth first, never through a
  // link and never on another file system; a failure stops the removal of
  // that folder (what is left stays). failed, when given, hears of each item
  // that could not be removed (its path relative to this folder, the error).
  int RemoveTree(const std::string& name,
                 const std::function<void(const std::string&, int)>& failed = nullptr) const;
  // Renames the item name to the absolute path target (no replacing of an
  // existing target); the item itself moves, a link as a link.
  int RenameChild(const std::string& name, const std::string& target) const;

 private:
  SafeDirectory(int fd, dev_t device) : fd_(fd), device_(device) {}
  // A folder opened at fd's name without following a link; error set when
  // it is none, or lies on another device than device.
  static SafeDirectory OpenAt(int parent, const char* name, dev_t device, int& error);
  // Takes fd (from an open that set errno when it failed) as an open folder,
  // on device when one is given (EXDEV otherwise).
  static SafeDirectory Adopt(int fd, const dev_t* device, int& error);
  void Close();

  int fd_ = -1;
  dev_t device_ = 0;
};
