#include "cloud/azure-files/AfFSBridgeImpl.h"

#include "cloud/azure-files/AfDirectoryEnumImpl.h"
#include "cloud/azure-files/AfFileHandle.h"
#include "cloud/azure-files/AfFileInfoImpl.h"
#include "cloud/azure-files/AfFolderHandle.h"
#include "cloud/util/CloudPath.h"
#include "fs/FSBridge.h"
#include "fs/SyncFileInfo.h"
#include "fs/util/FileUtil.h"
#include "logging/Log.h"

int32_t AfFSBridgeImpl::GetType() const {
  return FSBridge::kAzureFiles;
}

std::string AfFSBridgeImpl::MakeValidFileName(const std::string& name, size_t maxLength) const {
  std::string valid = name;
  for (char& c : valid) {
    switch (c) {
      case '"':
      case '*':
      case '/':
      case ':':
      case '<':
      case '>':
      case '?':
      case '\\':
      case '|':
        c = '_';
        break;
      default:
        break;
    }
  }
  return FileUtil::MakeValidFileName(valid, maxLength, 0);
}

bool AfFSBridgeImpl::CreateDirectory(const std::string& path, ErrorInfo* error) const {
  CloudPath cloudPath(path, false);
  const std::string key = cloudPath.GetKey();
  if (key.empty()) return true;
  size_t end = 0;
  while (end != std::string::npos) {
    end = key.find('/', end + 1);
    // An empty level (a doubled "/") is not one of the path's directories.
    if (!cloudPath.SetKey(std::string_view(key).substr(0, end))) continue;
    if (!CloudFSBridge::CreateDirectory(cloudPath.ToString(), error)) return false;
  }
  return true;
}

std::shared_ptr<SyncHandle> AfFSBridgeImpl::CreateHandle(const std::string& path,
                                                         uint32_t entryType) const {
  switch (entryType) {
    case SyncHandle::kTypeFile:
    case SyncHandle::kTypeEmptyFile:
      return std::make_shared<AfFileHandle>(path);
    case SyncHandle::kTypeFolder:
      return std::make_shared<AfFolderHandle>(path);
    default:
      ASSERT_FATAL();
      return nullptr;
  }
}

SyncFileInfo AfFSBridgeImpl::CreateFileInfo(const std::string& path, uint32_t flags) const {
  return SyncFileInfo(std::make_shared<AfFileInfoImpl>(path, flags));
}

SyncFileInfo AfFSBridgeImpl::CreateChildFileInfo(const std::string& name,
                                                 const SyncFileInfo& parent) const {
  return CreateFileInfo(GetCanonicalPath(parent.GetPath(), false) + "/" + name, 0);
}

SyncFileInfo AfFSBridgeImpl::CreateListedFileInfo(const SyncFileInfo& parent,
                                                  const DirectoryEnum& listing) const {
  const auto* entry = static_cast<const AfDirectoryEnumImpl::Entry*>(listing->GetNativeEntry());
  return SyncFileInfo(std::make_shared<AfFileInfoImpl>(parent.GetPath(), *entry));
}

SyncFileInfo AfFSBridgeImpl::CreateFileInfoFromHandle(
    const std::shared_ptr<SyncHandle>& handle) const {
  return CreateFileInfo(handle->GetPath(), 0);
}

DirectoryEnum AfFSBridgeImpl::CreateDirectoryEnum(const std::string& path) const {
  DirectoryEnum listing;
  listing.Init(std::make_shared<AfDirectoryEnumImpl>(path));
  return listing;
}
