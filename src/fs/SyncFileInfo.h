#pragma once

#include <dirent.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/ErrorInfo.h"
#include "fs/FSMeta.h"
#include "fs/FileInfoImplBase.h"
#include "fs/SyncFileId.h"

class SyncHandle;

// The holder through which the agent reads what a storage knows of one path:
// a shared pointer to the storage's file information (FileInfoImplBase), to
// which every query goes. Copies share the object; a moved-from or default
// holder is empty and may only be assigned to. Not locked: the object is
// filled when made (or by Refresh, ListStreams, SetFinalPath, SetError) and
// must not change while another thread reads it.
class SyncFileInfo {
 public:
  // Entry types (GetEntryType).
  static constexpr uint32_t kTypeUnknown = 0;
  static constexpr uint32_t kTypeFile = 1;
  static constexpr uint32_t kTypeFolder = 2;
  static constexpr uint32_t kTypeSymlink = 3;
  static constexpr uint32_t kTypeEmpty = 4;
  // Folder presence (GetFolderState): a real folder.
  static constexpr uint32_t kFolderPresent = 2;

  SyncFileInfo() = default;
  explicit SyncFileInfo(std::shared_ptr<FileInfoImplBase> impl) : impl_(std::move(impl)) {}

  // Local information: nothing queried; by path with query flags
  // (FileInfoImpl's); of an entry of a folder's listing (lstat).
  static SyncFileInfo CreateEmpty();
  static SyncFileInfo CreateLocal(const std::string& path, uint32_t flags = 0);
  static SyncFileInfo CreateChild(const std::string& folder, const struct dirent& entry);
  // Of an open handle: its path, fstat on its descriptor; a link target is
  // never read. A closed handle gives information with EBADF.
  static SyncFileInfo CreateFromHandle(const std::shared_ptr<SyncHandle>& handle);

  // The system's record where the storage has one; null otherwise.
  const struct stat* GetNativeStat() const { return impl_->GetNativeStat(); }
  bool HasPath() const { return !impl_->path_.empty(); }
  const std::string& GetPath() const { return impl_->GetPath(); }
  const std::string& GetFinalPath() const { return impl_->GetFinalPath(); }
  void SetFinalPath(const std::string& path) { impl_->SetFinalPath(path); }
  const ErrorInfo& GetError() const { return impl_->error_; }
  // Marks the information failed: message, code, errno and HTTP status.
  void SetError(const ErrorInfo& error);
  bool Exists() const { return impl_->Exists(); }
  bool IsNotFound() const { return impl_->IsNotFound(); }
  bool IsFile() const { return impl_->IsFile(); }
  bool IsDirectory() const { return impl_->IsDirectory(); }
  bool IsSymlink() const { return impl_->IsSymlink(); }
  bool IsExecutable() const { return impl_->IsExecutable(); }
  bool IsUnpopulatedPlaceholder() const { return impl_->IsUnpopulatedPlaceholder(); }
  int64_t GetSize() const { return impl_->GetSize(); }
  SyncFileId GetFileId() const { return impl_->GetFileId(); }
  int64_t GetMTime() const { return impl_->GetMTime(); }
  int64_t GetCreationTime() const { return impl_->GetCreationTime(); }
  int64_t GetATime() const { return impl_->GetATime(); }
  int64_t GetDeviceId() const { return impl_->GetDeviceId(); }
  // Size, identity and times at the storage's precision: what tells this
  // state of the file from another.
  FileChangeStamp GetChangeStamp() const { return impl_->GetChangeStamp(); }
  uint32_t GetUid() const { return impl_->GetUid(); }
  uint32_t GetGid() const { return impl_->GetGid(); }
  std::string GetOwnerName() const { return impl_->GetOwnerName(); }
  std::string GetGroupName() const { return impl_->GetGroupName(); }
  uint32_t GetPermissions() const { return impl_->GetPermissions(); }
  const std::string& GetEtag() const { return impl_->GetEtag(); }
  uint32_t GetStorageAttributes() const { return impl_->GetStorageAttributes(); }
  bool SetStorageAttributes(uint32_t attributes) { return impl_->SetStorageAttributes(attributes); }
  const FSMeta& GetFSMeta() const { return impl_->GetFSMeta(); }
  uint32_t GetAttributes() const { return impl_->GetAttributes(); }
  bool IsReadOnly() const { return (impl_->GetAttributes() & 0x01) != 0; }
  bool HasFolderAttribute() const { return (impl_->GetAttributes() & 0x10) != 0; }
  uint32_t GetObjectKind() const { return impl_->GetObjectKind(); }
  bool PrepareAcl(bool flag) { return impl_->PrepareAcl(flag); }
  bool ListStreams() { return impl_->ListStreams(); }
  // The streams as the last ListStreams found them.
  const std::vector<FileInfoImplBase::Stream>& GetStreams() const { return impl_->streams_; }
  const std::string& GetLinkTarget() const { return impl_->linkTarget_; }
  bool Refresh(uint32_t flags) { return impl_->Refresh(flags); }

  // 0 when the information is not valid, has no path or is none of the
  // below; 1 a file with data, 4 an empty file, 2 a folder, 3 a link.
  uint32_t GetEntryType() const;
  // kFolderPresent for a folder, else 0.
  uint32_t GetFolderState() const { return GetEntryType() == kTypeFolder ? kFolderPresent : 0; }

 private:
  std::shared_ptr<FileInfoImplBase> impl_;
};
