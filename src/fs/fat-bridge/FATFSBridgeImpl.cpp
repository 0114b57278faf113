/*
 * Builds the FAT versions of file handles and file information, so that sizes and times follow the
 * expose rules whichever way a caller asks for them. The information consults the cache while it
 * is constructed; a handle does so only when asked for its size or time while not open for
 * writing.
 */
#include "fs/fat-bridge/FATFSBridgeImpl.h"

#include "fs/fat-bridge/FATAsyncFileHandle.h"
#include "fs/fat-bridge/FATFileHandle.h"
#include "fs/fat-bridge/FATFileInfoImpl.h"

std::shared_ptr<SyncHandle> FATFSBridgeImpl::CreateHandle(const std::string& path,
                                                          uint32_t entryType) const {
  if (entryType == SyncHandle::kTypeFile || entryType == SyncHandle::kTypeEmptyFile) {
    return std::make_shared<FATFileHandle>(path);
  }
  return FSBridgeImpl::CreateHandle(path, entryType);
}

std::shared_ptr<SyncHandle> FATFSBridgeImpl::CreateAsyncFileHandle(const std::string& path,
                                                                   AsyncIO* target) const {
  return std::make_shared<FATAsyncFileHandle>(path, target);
}

SyncFileInfo FATFSBridgeImpl::CreateFileInfo(const std::string& path, uint32_t flags) const {
  return SyncFileInfo(std::make_shared<FATFileInfoImpl>(path, flags));
}

SyncFileInfo FATFSBridgeImpl::CreateChildFileInfo(const std::string& name,
                                                  const SyncFileInfo& parent) const {
  return SyncFileInfo(std::make_shared<FATFileInfoImpl>(parent.GetPath(), name));
}

SyncFileInfo FATFSBridgeImpl::CreateFileInfoFromHandle(
    const std::shared_ptr<SyncHandle>& handle) const {
  // The cast to int selects the descriptor constructor; a uint32_t would be taken as query flags,
  // and a 64-bit value would fit both equally.
  return SyncFileInfo(std::make_shared<FATFileInfoImpl>(handle->GetPath(),
                                                        static_cast<int>(handle->GetDescriptor())));
}
