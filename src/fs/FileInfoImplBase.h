#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/ErrorInfo.h"
#include "fs/FSMeta.h"
#include "fs/FileChangeStamp.h"
#include "fs/SyncFileId.h"

// What a storage knows about one path: the interface every storage's file
// information implements (the local one is FileInfoImpl), held through
// SyncFileInfo. An implementation fills itself when it is made and answers
// from what it stored; the failure of its query is kept in the error field.
// Made and read by one thread at a time; copies of the holder share one
// object, which must not change while another thread reads it.
class FileInfoImplBase {
 public:
  struct Stream {
    std::string name;
    int64_t size = 0;
  };

  FileInfoImplBase() = default;
  explicit FileInfoImplBase(std::string path) : path_(std::move(path)) {}
  virtual ~FileInfoImplBase() = default;
  FileInfoImplBase(const FileInfoImplBase&) = delete;
  FileInfoImplBase& operator=(const FileInfoImplBase&) = delete;

  // The system's record where the storage has one; null otherwise.
  virtual const struct stat* GetNativeStat() const { return nullptr; }
  virtual const std::string& GetPath() const { return path_; }
  virtual const std::string& GetFinalPath() const { return finalPath_; }
  virtual void SetFinalPath(const std::string& path) { finalPath_ = path; }
  virtual bool IsFile() const = 0;
  virtual bool IsDirectory() const = 0;
  virtual bool IsSymlink() const = 0;
  virtual bool IsExecutable() const = 0;
  virtual bool IsUnpopulatedPlaceholder() const { return false; }
  virtual int64_t GetSize() const = 0;
  virtual SyncFileId GetFileId() const = 0;
  // Seconds; the creation time is -1 where the storage does not know it.
  virtual int64_t GetMTime() const = 0;
  virtual int64_t GetCreationTime() const = 0;
  virtual int64_t GetATime() const = 0;
  // -1 where the storage does not know it.
  virtual int64_t GetDeviceId() const = 0;
  // By default size, file id and the modification time in whole seconds,
  // without an inode change time.
  virtual FileChangeStamp GetChangeStamp() const;
  virtual uint32_t GetUid() const = 0;
  virtual uint32_t GetGid() const = 0;
  virtual std::string GetOwnerName() const = 0;
  virtual std::string GetGroupName() const = 0;
  virtual uint32_t GetPermissions() const = 0;
  virtual const std::string& GetEtag() const = 0;
  virtual uint32_t GetStorageAttributes() const { return 0; }
  virtual const FSMeta& GetFSMeta() const;
  virtual uint32_t GetAttributes() const { return 0; }
  // Asks the storage again with the query flags; false when that failed.
  virtual bool Refresh(uint32_t flags) = 0;
  virtual bool Exists() const = 0;
  virtual uint32_t GetObjectKind() const { return 0; }
  virtual bool IsNotFound() const = 0;
  // Fills the streams field; false, with the error recorded, on failure.
  virtual bool ListStreams() = 0;
  virtual bool PrepareAcl(bool flag) = 0;
  virtual bool SetStorageAttributes(uint32_t) { return true; }

 protected:
  friend class SyncFileInfo;

  std::string path_;
  std::string finalPath_;
  std::string linkTarget_;
  ErrorInfo error_;
  std::vector<Stream> streams_;
};
