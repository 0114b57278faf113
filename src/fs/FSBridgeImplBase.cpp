#include "fs/FSBridgeImplBase.h"

bool FSBridgeImplBase::IsFile(const std::string& path) const {
  const SyncFileInfo info = CreateFileInfo(path, 0);
  return !info.GetError().IsError() && info.IsFile();
}

bool FSBridgeImplBase::IsDirectory(const std::string& path) const {
  const SyncFileInfo info = CreateFileInfo(path, 0);
  return !info.GetError().IsError() && info.IsDirectory();
}

bool FSBridgeImplBase::IsNotFound(const std::string& path) const {
  return CreateFileInfo(path, 0).IsNotFound();
}

SyncFileInfo FSBridgeImplBase::CreateListedFileInfo(const SyncFileInfo& parent,
                                                   const DirectoryEnum& listing) const {
  return CreateChildFileInfo(listing->GetName(), parent);
}

DirectoryEnum FSBridgeImplBase::CreateDirectoryEnum(const std::string& path, uint32_t) const {
  return CreateDirectoryEnum(path);
}

SyncFolderNotify* FSBridgeImplBase::CreateFolderNotify(const std::string&,
                                                       SyncFolderNotifyCallback*) const {
  return nullptr;
}

std::shared_ptr<SyncHandle> FSBridgeImplBase::CreateLocalHandle(const std::string& path,
                                                                uint32_t entryType) {
  // A type outside the handles' table comes from stored or listed data (a
  // FIFO, socket or device found on disk): no handle, and the caller reports
  // the entry's error, rather than the stop that CreateLocal makes of it.
  if (entryType < SyncHandle::kTypeFile || entryType > SyncHandle::kTypeStream) return nullptr;
  return SyncHandle::CreateLocal(path, static_cast<int32_t>(entryType));
}
