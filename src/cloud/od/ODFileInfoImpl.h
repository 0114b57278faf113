#pragma once

#include <cstdint>
#include <string>

#include "cloud/od/requests/ODRequest.h"
#include "fs/FileInfoImplBase.h"

// What one path of a OneDrive drive is: a file, a folder, nothing (404), or
// the error that kept the answer from being known (it then exists, but is
// neither). Read from Graph on construction and Refresh, or taken from a
// listed child without a request. One thread at a time.
class ODFileInfoImpl : public FileInfoImplBase {
 public:
  ODFileInfoImpl(const std::string& path, uint32_t flags);
  ODFileInfoImpl(const std::string& parentPath, const ODDriveItem& entry);

  bool IsFile() const override { return !error_.IsError() && type_ == 1; }
  bool IsDirectory() const override { return !error_.IsError() && type_ == 2; }
  bool IsSymlink() const override { return false; }
  bool IsExecutable() const override { return false; }
  int64_t GetSize() const override { return size_; }
  SyncFileId GetFileId() const override { return SyncFileId(); }
  int64_t GetMTime() const override { return mtime_; }
  int64_t GetCreationTime() const override { return ctime_; }
  int64_t GetATime() const override { return mtime_; }
  int64_t GetDeviceId() const override { return -1; }
  uint32_t GetUid() const override { return 0; }
  uint32_t GetGid() const override { return 0; }
  std::string GetOwnerName() const override { return std::string(); }
  std::string GetGroupName() const override { return std::string(); }
  uint32_t GetPermissions() const override { return 0; }
  const std::string& GetEtag() const override { return etag_; }
  // One metadata request; a failure keeps every earlier value.
  bool Refresh(uint32_t flags) override;
  bool Exists() const override { return !IsNotFound(); }
  bool IsNotFound() const override { return error_.system_error == ENOENT; }
  bool ListStreams() override { return true; }
  bool PrepareAcl(bool /*flag*/) override { return true; }

  const ErrorInfo& GetLastError() const { return error_; }

 private:
  int64_t mtime_ = -1;
  int64_t ctime_ = -1;
  int64_t size_ = 0;
  std::string etag_;
  int32_t type_ = 0;
};
