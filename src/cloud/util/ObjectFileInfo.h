#pragma once

#include <cstdint>
#include <string>

#include "cloud/util/ObjectStore.h"
#include "core/ErrorInfo.h"
#include "fs/FSMeta.h"
#include "fs/FileInfoImplBase.h"

struct ObjectListingEntry;

// What one path of a folder in a bucket of an object store is: a file, a
// folder (a "key/" marker, an object of type "application/directory", a
// prefix other keys share, or the bucket root), a symlink (an object of at
// most 1024 bytes whose "mode" says link, holding its target) or nothing, or
// the error that kept the answer from being known. Read from the bucket on
// Refresh, or taken from a listing entry without a request. One thread at a
// time.
class ObjectFileInfo : public FileInfoImplBase {
 public:
  // Query flag: the caller expects a folder, so its marker is probed first.
  static constexpr uint32_t kFlagExpectFolder = 0x80;
  static constexpr int64_t kMaxLinkSize = 1024;

  ObjectFileInfo(const ObjectStoreKind& kind, const std::string& path, uint32_t flags);
  ObjectFileInfo(const ObjectStoreKind& kind, const std::string& parentPath,
                 const ObjectListingEntry& entry);

  bool IsFile() const override { return !error_.IsError() && !folder_ && linkTarget_.empty(); }
  bool IsDirectory() const override { return !error_.IsError() && folder_; }
  bool IsSymlink() const override { return !error_.IsError() && !linkTarget_.empty(); }
  bool IsExecutable() const override { return false; }
  int64_t GetSize() const override { return static_cast<int64_t>(size_); }
  SyncFileId GetFileId() const override { return SyncFileId(); }
  int64_t GetMTime() const override { return mtime_; }
  int64_t GetCreationTime() const override { return -1; }
  int64_t GetATime() const override { return mtime_; }
  int64_t GetDeviceId() const override { return -1; }
  uint32_t GetUid() const override { return 0; }
  uint32_t GetGid() const override { return 0; }
  std::string GetOwnerName() const override { return std::string(); }
  std::string GetGroupName() const override { return std::string(); }
  uint32_t GetPermissions() const override { return 0; }
  const std::string& GetEtag() const override { return etag_; }
  const FSMeta& GetFSMeta() const override { return meta_; }
  // True when the path exists. A refresh starts from no error: an earlier
  // failure says nothing about the path now.
  bool Refresh(uint32_t flags) override;
  bool Exists() const override { return error_.system_error != ENOENT; }
  // 0 undetermined, 1 a folder object exists, 2 none does.
  uint32_t GetObjectKind() const override { return folderKind_; }
  bool IsNotFound() const override { return error_.system_error == ENOENT; }
  bool ListStreams() override { return true; }
  bool PrepareAcl(bool /*flag*/) override { return true; }

 private:
  struct Probe {
    bool decided = false;
    bool found = false;
  };

  Probe ProbeObject(ObjectStore& store, const std::string& key);
  Probe ProbeFolder(ObjectStore& store, const std::string& key);
  bool ReadLinkTarget(ObjectStore& store, const std::string& key, int64_t size);
  bool IsLinkMeta(const CloudFSMetaImpl& meta) const;

  const ObjectStoreKind& kind_;
  int64_t mtime_ = -1;
  uint64_t size_ = 0;
  std::string etag_;
  FSMeta meta_;
  bool folder_ = false;
  uint32_t folderKind_ = 0;
};
