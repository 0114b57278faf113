#include "fs/SyncFileInfo.h"

#include <cerrno>

#include "fs/util/OsFile.h"

SyncFileInfo SyncFileInfo::CreateLocal(const std::string& path) {
  SyncFileInfo info;
  if (!OsFile::GetEntryTimeAndSize(path.c_str(), &info.mtime_, &info.size_)) {
    info.error_ = ErrorInfo::FromSystemError(errno);
    info.mtime_ = FileModTime();
    info.size_ = 0;
  }
  return info;
}
