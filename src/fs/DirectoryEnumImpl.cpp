/*
 * Steps through a folder's entries, the constructor and MoveNext both advancing through ReadNext,
 * so an open stream means that an entry is current.
 */
#include "fs/DirectoryEnumImpl.h"

#include <cerrno>
#include <string>

#include "fs/util/OsFile.h"
#include "util/linux/FolderRoots.h"

DirectoryEnumImpl::DirectoryEnumImpl(std::string_view path, uint32_t) {
  if (path.empty()) return;
  stream_ = FolderRoots::OpenDirectory(std::string(path).c_str());
  if (stream_ == nullptr) {
    error_.system_error = errno;
    return;
  }
  ReadNext();
}

DirectoryEnumImpl::~DirectoryEnumImpl() {
  if (stream_ != nullptr) closedir(stream_);
}

uint32_t DirectoryEnumImpl::GetEntryType() const {
  switch (entry_->d_type) {
    case DT_DIR:
      return 2;
    case DT_REG:
      return 1;
    case DT_LNK:
      return 3;
    default:
      return 0;
  }
}

bool DirectoryEnumImpl::MoveNext() {
  if (error_.IsError() || stream_ == nullptr) return IsActive();
  ReadNext();
  return IsActive();
}

void DirectoryEnumImpl::ReadNext() {
  do {
    // A null from readdir means the end or a failure, and errno alone tells them apart, so it is
    // cleared before each read.
    errno = 0;
    entry_ = readdir(stream_);
  } while (entry_ != nullptr && OsFile::IsDotName(entry_->d_name));
  if (entry_ != nullptr) return;
  // Saved before closedir, which may change errno.
  error_.system_error = errno;
  closedir(stream_);
  stream_ = nullptr;
}
