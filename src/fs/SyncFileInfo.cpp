#include "fs/SyncFileInfo.h"

#include <sys/stat.h>

#include <cerrno>

#include "fs/util/OsFile.h"
#include "util/linux/FileTimes.h"

SyncFileInfo SyncFileInfo::CreateLocal(const std::string& path) {
  SyncFileInfo info;
  info.path_ = path;
  struct stat status;
  if (!OsFile::GetEntryStatus(path.c_str(), &status)) {
    info.error_ = ErrorInfo::FromSystemError(errno);
    return info;
  }
  info.mtime_ = {status.st_mtim.tv_sec, status.st_mtim.tv_nsec};
  info.size_ = static_cast<uint64_t>(status.st_size);
  info.fileId_ = {static_cast<uint64_t>(status.st_ino), static_cast<uint64_t>(status.st_dev)};
  info.executable_ = (status.st_mode & S_IXUSR) != 0;
  if (S_ISREG(status.st_mode)) {
    info.entryType_ = status.st_size == 0 ? kTypeEmpty : kTypeFile;
  } else if (S_ISDIR(status.st_mode)) {
    info.entryType_ = kTypeFolder;
  } else if (S_ISLNK(status.st_mode)) {
    info.entryType_ = kTypeSymlink;
    info.linkTarget_ = OsFile::ReadLink(path.c_str());
  }
  FileModTime creationTime;
  if (FileTimes::GetCreationTime(path.c_str(), &creationTime)) info.creationTime_ = creationTime;
  return info;
}

bool SyncFileInfo::Exists() const {
  return error_.system_error != ENOENT && error_.system_error != ENOTDIR;
}
