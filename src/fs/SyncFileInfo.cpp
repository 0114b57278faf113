#include "fs/SyncFileInfo.h"

#include "fs/FileInfoImpl.h"
#include "fs/util/Handle.h"

SyncFileInfo SyncFileInfo::CreateEmpty() {
  return SyncFileInfo(std::make_shared<FileInfoImpl>());
}

SyncFileInfo SyncFileInfo::CreateLocal(const std::string& path, uint32_t flags) {
  return SyncFileInfo(std::make_shared<FileInfoImpl>(path, flags));
}

SyncFileInfo SyncFileInfo::CreateChild(const std::string& folder, const struct dirent& entry) {
  return SyncFileInfo(std::make_shared<FileInfoImpl>(folder, entry));
}

SyncFileInfo SyncFileInfo::CreateFromHandle(const std::shared_ptr<SyncHandle>& handle) {
  return SyncFileInfo(
      std::make_shared<FileInfoImpl>(handle->GetPath(), static_cast<int>(handle->GetDescriptor())));
}

void SyncFileInfo::SetError(const ErrorInfo& error) {
  ErrorInfo& own = impl_->error_;
  own.message = error.message;
  own.sync_error = error.sync_error;
  own.system_error = error.system_error;
  own.http_code = error.http_code;
}

uint32_t SyncFileInfo::GetEntryType() const {
  if (GetError().IsError() || !HasPath()) return kTypeUnknown;
  if (IsFile()) return GetSize() == 0 ? kTypeEmpty : kTypeFile;
  if (IsDirectory()) return kTypeFolder;
  if (IsSymlink()) return kTypeSymlink;
  return kTypeUnknown;
}
