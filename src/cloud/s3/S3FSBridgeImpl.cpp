#include "cloud/s3/S3FSBridgeImpl.h"

#include "cloud/s3/S3DirectoryEnumImpl.h"
#include "cloud/s3/S3FSMetaImpl.h"
#include "cloud/s3/S3FileHandle.h"
#include "cloud/s3/S3FileInfoImpl.h"
#include "cloud/s3/S3FolderHandle.h"
#include "cloud/s3/S3SymlinkHandle.h"
#include "fs/FSBridge.h"
#include "logging/Log.h"

int32_t S3FSBridgeImpl::GetType() const {
  return FSBridge::kS3;
}

bool S3FSBridgeImpl::IsDirectoryEmpty(const std::string& path, ErrorInfo* error) const {
  const DirectoryEnum listing = CreateDirectoryEnum(path, S3DirectoryEnumImpl::kFlagPageOfOne);
  if (listing.IsEmpty()) return true;
  const ErrorInfo& failure = listing->GetError();
  if (!failure.IsError()) return false;
  if (failure.IsFileNotFound()) return true;
  if (error != nullptr) *error = failure;
  return false;
}

std::shared_ptr<SyncHandle> S3FSBridgeImpl::CreateHandle(const std::string& path,
                                                         uint32_t entryType) const {
  switch (entryType) {
    case SyncHandle::kTypeFile:
    case SyncHandle::kTypeEmptyFile:
      return std::make_shared<S3FileHandle>(path);
    case SyncHandle::kTypeFolder:
      return std::make_shared<S3FolderHandle>(path);
    case SyncHandle::kTypeSymlink:
      return std::make_shared<S3SymlinkHandle>(path);
    default:
      ASSERT_FATAL();
      return nullptr;
  }
}

SyncFileInfo S3FSBridgeImpl::CreateFileInfo(const std::string& path, uint32_t flags) const {
  return SyncFileInfo(std::make_shared<S3FileInfoImpl>(path, flags));
}

SyncFileInfo S3FSBridgeImpl::CreateChildFileInfo(const std::string& name,
                                                 const SyncFileInfo& parent) const {
  return CreateFileInfo(GetCanonicalPath(parent.GetPath(), false) + "/" + name, 0);
}

SyncFileInfo S3FSBridgeImpl::CreateFileInfoFromHandle(
    const std::shared_ptr<SyncHandle>& handle) const {
  return CreateFileInfo(handle->GetPath(), 0);
}

DirectoryEnum S3FSBridgeImpl::CreateDirectoryEnum(const std::string& path) const {
  return CreateDirectoryEnum(path, 0);
}

DirectoryEnum S3FSBridgeImpl::CreateDirectoryEnum(const std::string& path, uint32_t flags) const {
  DirectoryEnum listing;
  listing.Init(std::make_shared<S3DirectoryEnumImpl>(path, static_cast<int32_t>(flags)));
  return listing;
}

FSMeta S3FSBridgeImpl::CreateFSMeta() const {
  return FSMeta(std::make_shared<S3FSMetaImpl>());
}

FSMeta S3FSBridgeImpl::CreateFSMetaForEntry(const FSMetaFields& attributes,
                                            const ShareContext& share) const {
  return FSMeta(std::make_shared<S3FSMetaImpl>(attributes, share));
}
