#pragma once

#include <cstdint>
#include <string>

#include "core/ErrorInfo.h"
#include "util/posix/PosixUtil.h"

// What the agent knows of one local path at the moment it asked: the error of
// the query, the modification time to the nanosecond and the size. A value;
// any thread.
class SyncFileInfo {
 public:
  // lstat of the path: a symbolic link describes itself. A failure leaves
  // time and size 0 and sets the error's system error number.
  static SyncFileInfo CreateLocal(const std::string& path);

  const ErrorInfo& GetError() const { return error_; }
  const FileModTime& GetMTime() const { return mtime_; }
  uint64_t GetSize() const { return size_; }

 private:
  ErrorInfo error_;
  FileModTime mtime_;
  uint64_t size_ = 0;
};
