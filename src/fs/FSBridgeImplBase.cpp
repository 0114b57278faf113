#include "fs/FSBridgeImplBase.h"

SyncFileInfo FSBridgeImplBase::CreateFileInfo(const std::string& path) const {
  return SyncFileInfo::CreateLocal(path);
}

std::unique_ptr<SyncHandle> FSBridgeImplBase::CreateHandle(const std::string& path,
                                                           uint32_t) const {
  return std::make_unique<SyncHandle>(path);
}
