/*
 * Supplies the Azure Blob classes that the shared object-store bridge works with: handles, file
 * information, listings and metadata. Nothing is cached here; each call makes a new object. Making
 * file information from a path or opening a listing sends requests at once, and a failure shows in
 * the error of the returned object.
 */
#include "cloud/azure/AzFSBridgeImpl.h"

#include "cloud/azure/AzDirectoryEnumImpl.h"
#include "cloud/azure/AzFSMetaImpl.h"
#include "cloud/azure/AzFileHandle.h"
#include "cloud/azure/AzFileInfoImpl.h"
#include "cloud/azure/AzObjectStore.h"
#include "cloud/azure/AzSymlinkHandle.h"
#include "fs/FSBridge.h"

AzFSBridgeImpl::AzFSBridgeImpl() : ObjectStoreFSBridge(AzObjectStore::kKind) {}

int32_t AzFSBridgeImpl::GetType() const {
  return FSBridge::kAzureBlob;
}

// Only the last character is tested for "." and "/": "a.." becomes "a._", and a "/" inside the
// name stays.
std::string AzFSBridgeImpl::MakeValidFileName(const std::string& name, size_t) const {
  std::string valid = name;
  if (!valid.empty() && (valid.back() == '.' || valid.back() == '/')) valid.back() = '_';
  for (char& c : valid) {
    if (c == '\r' || c == '\n') c = '_';
  }
  return valid;
}

uint32_t AzFSBridgeImpl::ProbeListingFlags() const {
  return AzDirectoryEnumImpl::kFlagProbe;
}

std::shared_ptr<SyncHandle> AzFSBridgeImpl::CreateFileHandle(const std::string& path) const {
  return std::make_shared<AzFileHandle>(path);
}

std::shared_ptr<SyncHandle> AzFSBridgeImpl::CreateSymlinkHandle(const std::string& path) const {
  return std::make_shared<AzSymlinkHandle>(path);
}

SyncFileInfo AzFSBridgeImpl::CreateFileInfo(const std::string& path, uint32_t flags) const {
  return SyncFileInfo(std::make_shared<AzFileInfoImpl>(path, flags));
}

SyncFileInfo AzFSBridgeImpl::CreateListedFileInfo(const SyncFileInfo& parent,
                                                  const DirectoryEnum& listing) const {
  // The listing must be one made by CreateDirectoryEnum here and must stand on an entry: the cast
  // is unchecked, and an empty queue has no front to point to.
  const auto* entry = static_cast<const AzBlobEntry*>(listing->GetNativeEntry());
  return SyncFileInfo(std::make_shared<AzFileInfoImpl>(parent.GetPath(), *entry));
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
