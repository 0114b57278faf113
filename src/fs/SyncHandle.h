#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core/ErrorInfo.h"
#include "fs/FSMeta.h"
#include "util/posix/PosixUtil.h"

// A handle of one path on a storage, made by the storage bridge
// (FSBridgeImplBase::CreateHandle). The base is the local one: it sets times
// through the path. Used by one thread at a time (the job that made it).
class SyncHandle {
 public:
  explicit SyncHandle(std::string path) : path_(std::move(path)) {}
  virtual ~SyncHandle() = default;
  SyncHandle(const SyncHandle&) = delete;
  SyncHandle& operator=(const SyncHandle&) = delete;

  const std::string& GetPath() const { return path_; }
  // The error of the last operation that failed.
  const ErrorInfo& GetLastError() const { return lastError_; }

  // Sets the modification time to the nanosecond. Local storage cannot set a
  // creation time; creationTime is taken only by storages that can. False,
  // with GetLastError telling why, on failure.
  virtual bool SetFileTimes(const FileModTime& modTime, int64_t creationTime);
  // Makes the object at the path: a folder (type 2) or an empty file (type
  // 4), executable when asked; the storage's metadata goes with it where the
  // storage keeps any. Other types cannot be made from a handle alone.
  // False with the last error set on failure.
  virtual bool Create(uint32_t entryType, bool executable, const FSMeta& meta);

 protected:
  std::string path_;
  ErrorInfo lastError_;
};
