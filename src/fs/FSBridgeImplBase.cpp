#include "fs/FSBridgeImplBase.h"

SyncFileInfo FSBridgeImplBase::CreateFileInfo(const std::string& path) const {
  return SyncFileInfo::CreateLocal(path);
}

std::shared_ptr<SyncHandle> FSBridgeImplBase::CreateHandle(const std::string& path,
                                                           uint32_t entryType) const {
  return CreateLocalHandle(path, entryType);
}

std::shared_ptr<SyncHandle> FSBridgeImplBase::CreateLocalHandle(const std::string& path,
                                                                uint32_t entryType) {
  // A type outside the handles' table comes from stored or received data:
  // no handle, rather than the stop that CreateLocal makes of it.
  if (entryType < SyncHandle::kTypeFile || entryType > SyncHandle::kTypeStream) return nullptr;
  return SyncHandle::CreateLocal(path, static_cast<int32_t>(entryType));
}
