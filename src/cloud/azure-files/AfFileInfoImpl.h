#pragma once

#include <cstdint>
#include <string>

#include "cloud/azure-files/AfDirectoryEnumImpl.h"
#include "core/ErrorInfo.h"
#include "fs/FileInfoImplBase.h"
#include "fs/SyncFileId.h"

// What one path of a share is: a file, a directory (the share itself
// included) or nothing, or the error that kept the answer from being known,
// with size, times, file id and (files) ETag. Read from the share on
// Refresh, each refresh with a connection of its own, or copied from an
// enumerator's entry without a request. One thread at a time.
class AfFileInfoImpl : public FileInfoImplBase {
 public:
  // Query flags: confirm the stored letter case of the last name; the local
  // final-path query, which a share cannot answer (ENOSYS).
  static constexpr uint32_t kFlagExactName = 0x1;
  static constexpr uint32_t kFlagFinalPath = 0x8;

  AfFileInfoImpl(const std::string& path, uint32_t flags);
  AfFileInfoImpl(const std::string& parentPath, const AfDirectoryEnumImpl::Entry& entry);

  bool IsFile() const override { return !error_.IsError() && type_ == 1; }
  bool IsDirectory() const override { return !error_.IsError() && type_ == 2; }
  bool IsSymlink() const override { return false; }
  bool IsExecutable() const override { return false; }
  int64_t GetSize() const override { return size_; }
  SyncFileId GetFileId() const override { return fileId_; }
  int64_t GetMTime() const override { return lastWriteTime_; }
  int64_t GetCreationTime() const override { return creationTime_; }
  int64_t GetATime() const override { return lastWriteTime_; }
  int64_t GetDeviceId() const override { return -1; }
  uint32_t GetUid() const override { return 0; }
  uint32_t GetGid() const override { return 0; }
  std::string GetOwnerName() const override { return std::string(); }
  std::string GetGroupName() const override { return std::string(); }
  uint32_t GetPermissions() const override { return 0; }
  const std::string& GetEtag() const override { return etag_; }
  // True when the properties were obtained.
  bool Refresh(uint32_t flags) override;
  // Only a missing path does not exist: a refused or failed query leaves
  // the answer open.
  bool Exists() const override { return !IsNotFound(); }
  bool IsNotFound() const override { return error_.system_error == ENOENT; }
  bool ListStreams() override { return true; }
  bool PrepareAcl(bool /*flag*/) override { return true; }

  const ErrorInfo& GetError() const { return error_; }

 private:
  // The exact-name check of key: the listed kind (1, 2) of a name stored in
  // exactly this case, or 0 with the error set (and the stored name as the
  // final path when only the case differs).
  int32_t CheckExactName(const std::string& key, CloudConnection<AfRequest, AfCredentials>& connection);

  int32_t type_ = 0;
  int64_t lastWriteTime_ = -1;
  int64_t creationTime_ = -1;
  int64_t size_ = 0;
  SyncFileId fileId_;
  std::string etag_;
};
