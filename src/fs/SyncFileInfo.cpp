#include "fs/SyncFileInfo.h"

#include "fs/FileInfoImpl.h"

SyncFileInfo SyncFileInfo::CreateEmpty() {
  return SyncFileInfo(std::make_shared<FileInfoImpl>());
}

SyncFileInfo SyncFileInfo::CreateLocal(const std::string& path, uint32_t flags) {
  return SyncFileInfo(std::make_shared<FileInfoImpl>(path, flags));
}

SyncFileInfo SyncFileInfo::CreateChild(const std::string& folder, const struct dirent& entry) {
  return SyncFileInfo(std::make_shared<FileInfoImpl>(folder, entry));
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
