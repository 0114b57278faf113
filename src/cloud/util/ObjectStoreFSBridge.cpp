/*
 * Builds the handles, file information and listings the object-store back-ends share, passing
 * kind_ on so that each object can reach its own store. Listings all go through the overload with
 * flags: the plain one passes 0, the emptiness test the flags of a one-key probe. File and link
 * handles come from the back-end's overrides.
 */
#include "cloud/util/ObjectStoreFSBridge.h"

#include "cloud/util/ObjectDirectoryEnum.h"
#include "cloud/util/ObjectFileInfo.h"
#include "cloud/util/ObjectFolderHandle.h"
#include "logging/Log.h"

// False stands both for a folder with a child and for a failed listing. A caller that must tell
// them apart clears error beforehand, since it is written only on a failure other than not found.
bool ObjectStoreFSBridge::IsDirectoryEmpty(const std::string& path, ErrorInfo* error) const {
  const DirectoryEnum listing = CreateDirectoryEnum(path, ProbeListingFlags());
  if (listing.IsEmpty()) return true;
  const ErrorInfo& failure = listing->GetError();
  if (!failure.IsError()) return false;
  if (failure.IsFileNotFound()) return true;
  if (error != nullptr) *error = failure;
  return false;
}

uint32_t ObjectStoreFSBridge::ProbeListingFlags() const {
  return ObjectDirectoryEnum::kFlagPageOfOne;
}

std::shared_ptr<SyncHandle> ObjectStoreFSBridge::CreateHandle(const std::string& path,
                                                              uint32_t entryType) const {
  switch (entryType) {
    case SyncHandle::kTypeFile:
    case SyncHandle::kTypeEmptyFile:
      return CreateFileHandle(path);
    case SyncHandle::kTypeFolder:
      return std::make_shared<ObjectFolderHandle>(kind_, path);
    case SyncHandle::kTypeSymlink:
      return CreateSymlinkHandle(path);
    default:
      ASSERT_FATAL();
      return nullptr;
  }
}

SyncFileInfo ObjectStoreFSBridge::CreateFileInfo(const std::string& path, uint32_t flags) const {
  return SyncFileInfo(std::make_shared<ObjectFileInfo>(kind_, path, flags));
}

SyncFileInfo ObjectStoreFSBridge::CreateChildFileInfo(const std::string& name,
                                                      const SyncFileInfo& parent) const {
  return CreateFileInfo(GetCanonicalPath(parent.GetPath(), false) + "/" + name, 0);
}

SyncFileInfo ObjectStoreFSBridge::CreateListedFileInfo(const SyncFileInfo& parent,
                                                       const DirectoryEnum& listing) const {
  // The cast is unchecked: listing has to come from CreateDirectoryEnum here and have a current
  // entry.
  const auto* entry = static_cast<const ObjectListingEntry*>(listing->GetNativeEntry());
  return SyncFileInfo(std::make_shared<ObjectFileInfo>(kind_, parent.GetPath(), *entry));
}

SyncFileInfo ObjectStoreFSBridge::CreateFileInfoFromHandle(
    const std::shared_ptr<SyncHandle>& handle) const {
  // Only the handle's path is used, not its type.
  return CreateFileInfo(handle->GetPath(), 0);
}

DirectoryEnum ObjectStoreFSBridge::CreateDirectoryEnum(const std::string& path) const {
  return CreateDirectoryEnum(path, 0);
}

DirectoryEnum ObjectStoreFSBridge::CreateDirectoryEnum(const std::string& path,
                                                       uint32_t flags) const {
  DirectoryEnum listing;
  listing.Init(std::make_shared<ObjectDirectoryEnum>(kind_, path, static_cast<int32_t>(flags)));
  return listing;
}
