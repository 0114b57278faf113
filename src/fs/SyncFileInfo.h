#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/ErrorInfo.h"
#include "fs/FSMeta.h"
#include "fs/SyncFileId.h"
#include "util/posix/PosixUtil.h"

// What the agent knows of one local path at the moment it asked: the error of
// the query, the kind of entry, the modification time to the nanosecond, the
// creation time where the file system records one, the size, the file id and
// a symbolic link's target. A value; any thread.
class SyncFileInfo {
 public:
  // Entry kinds (GetEntryType).
  static constexpr uint32_t kTypeUnknown = 0;
  static constexpr uint32_t kTypeFile = 1;
  static constexpr uint32_t kTypeFolder = 2;
  static constexpr uint32_t kTypeSymlink = 3;
  static constexpr uint32_t kTypeEmpty = 4;
  // Folder presence: a real folder.
  static constexpr uint32_t kFolderPresent = 2;

  // lstat of the path: a symbolic link describes itself. A failure leaves
  // time and size 0 and sets the error's system error number.
  static SyncFileInfo CreateLocal(const std::string& path);
  // Information without a path: nothing is known, nothing failed.
  static SyncFileInfo CreateEmpty() { return SyncFileInfo(); }

  bool HasPath() const { return !path_.empty(); }
  const std::string& GetPath() const { return path_; }
  // The query did not end with ENOENT or ENOTDIR.
  bool Exists() const;
  const ErrorInfo& GetError() const { return error_; }
  const FileModTime& GetMTime() const { return mtime_; }
  // Absent where the file system keeps no creation time.
  const std::optional<FileModTime>& GetCreationTime() const { return creationTime_; }
  uint64_t GetSize() const { return size_; }
  uint32_t GetEntryType() const { return entryType_; }
  const SyncFileId& GetFileId() const { return fileId_; }
  const std::string& GetLinkTarget() const { return linkTarget_; }
  bool IsExecutable() const { return executable_; }
  // Local storage keeps no entity tags, placeholders or metadata of its own.
  const std::string& GetETag() const { return etag_; }
  uint32_t GetPlaceholderState() const { return 0; }
  // 1 where the storage marks the object; local storage marks none.
  uint32_t GetMarkerState() const { return 0; }
  uint32_t GetFolderState() const { return entryType_ == kTypeFolder ? kFolderPresent : 0; }
  const FSMeta& GetFSMeta() const { return fsMeta_; }
  // The record an object storage keeps beside the file, for the bridges of
  // storages that keep one.
  void SetFSMeta(FSMeta meta) { fsMeta_ = std::move(meta); }

 private:
  std::string path_;
  ErrorInfo error_;
  FileModTime mtime_;
  std::optional<FileModTime> creationTime_;
  uint64_t size_ = 0;
  uint32_t entryType_ = kTypeUnknown;
  SyncFileId fileId_;
  std::string linkTarget_;
  bool executable_ = false;
  std::string etag_;
  FSMeta fsMeta_;
};
