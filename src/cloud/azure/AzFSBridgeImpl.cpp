#include "cloud/azure/AzFSBridgeImpl.h"

#include "cloud/azure/AzDirectoryEnumImpl.h"
#include "cloud/azure/AzFSMetaImpl.h"
#include "cloud/azure/AzFileHandle.h"
#include "cloud/azure/AzFileInfoImpl.h"
#include "cloud/azure/AzFolderHandle.h"
#include "cloud/azure/AzSymlinkHandle.h"
#include "fs/FSBridge.h"
#include "logging/Log.h"

int32_t AzFSBridgeImpl::GetType() const {
  return FSBridge::kAzureBlob;
}

std::string AzFSBridgeImpl::MakeValidFileName(const std::string& name, size_t) const {
  std::string valid = name;
  if (!valid.empty() && (valid.back() == '.' || valid.back() == '/')) valid.back() = '_';
  for (char& c : valid) {
    if (c == '\r' || c == '\n') c = '_';
  }
  return valid;
}

bool AzFSBridgeImpl::IsDirectoryEmpty(const std::string& path, ErrorInfo* error) const {
  const DirectoryEnum listing = CreateDirectoryEnum(path, AzDirectoryEnumImpl::kFlagProbe);
  if (listing.IsEmpty()) return true;
  const ErrorInfo& failure = listing->GetError();
  if (!failure.IsError()) return false;
  if (failure.IsFileNotFound()) return true;
  if (error != nullptr) *error = failure;
  return false;
}

std::shared_ptr<SyncHandle> AzFSBridgeImpl::CreateHandle(const std::string& path,
                                                         uint32_t entryType) const {
  switch (entryType) {
    case SyncHandle::kTypeFile:
    case SyncHandle::kTypeEmptyFile:
      return std::make_shared<AzFileHandle>(path);
    case SyncHandle::kTypeFolder:
      return std::make_shared<AzFolderHandle>(path);
    case SyncHandle::kTypeSymlink:
      return std::make_shared<AzSymlinkHandle>(path);
    default:
      ASSERT_FATAL();
      return nullptr;
  }
}

SyncFileInfo AzFSBridgeImpl::CreateFileInfo(const std::string& path, uint32_t flags) const {
  return SyncFileInfo(std::make_shared<AzFileInfoImpl>(path, flags));
}

SyncFileInfo AzFSBridgeImpl::CreateChildFileInfo(const std::string& name,
                                                 const SyncFileInfo& parent) const {
  return CreateFileInfo(GetCanonicalPath(parent.GetPath(), false) + "/" + name, 0);
}

SyncFileInfo AzFSBridgeImpl::CreateFileInfoFromHandle(
    const std::shared_ptr<SyncHandle>& handle) const {
  return CreateFileInfo(handle->GetPath(), 0);
}

DirectoryEnum AzFSBridgeImpl::CreateDirectoryEnum(const std::string& path) const {
  return CreateDirectoryEnum(path, 0);
}

DirectoryEnum AzFSBridgeImpl::CreateDirectoryEnum(const std::string& path, uint32_t flags) const {
  DirectoryEnum listing;
  listing.Init(std::make_shared<AzDirectoryEnumImpl>(path, static_cast<int32_t>(flags)));
  return listing;
}

FSMeta AzFSBridgeImpl::CreateFSMeta() const {
  return FSMeta(std::make_shared<AzFSMetaImpl>());
}

FSMeta AzFSBridgeImpl::CreateFSMetaForEntry(const FSMetaFields& attributes,
                                            const ShareContext& share) const {
  return FSMeta(std::make_shared<AzFSMetaImpl>(attributes, share));
}
