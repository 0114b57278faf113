/*
 * Implements the operations that cloud back-ends share on top of the handle and the listing that
 * the derived bridge creates. Failures come back as false, with the details copied to error when
 * the caller passed one.
 */
#include "cloud/util/CloudFSBridge.h"

#include "cloud/util/CloudHandle.h"
#include "cloud/util/CloudMetadata.h"
#include "core/ErrorInfo.h"
#include "fs/DirectoryEnum.h"
#include "logging/Log.h"

std::string CloudFSBridge::GetCanonicalPath(const std::string& path, bool /*keepAsIs*/) const {
  return TrimRight(path, "/");
}

bool CloudFSBridge::CreateParentDirectories(const std::string& /*path*/,
                                            ErrorInfo* /*error*/) const {
  return true;
}

bool CloudFSBridge::CreateDirectory(const std::string& path, ErrorInfo* error) const {
  const std::shared_ptr<SyncHandle> handle = CreateHandle(path, SyncHandle::kTypeFolder);
  auto* cloud = dynamic_cast<CloudHandle*>(handle.get());
  // A handle that is null or of another kind fails here and leaves error untouched.
  if (cloud == nullptr) return false;
  if (cloud->CreateItem(false, nullptr)) return true;
  if (error != nullptr) *error = cloud->GetLastError();
  return false;
}

bool CloudFSBridge::IsDirectoryEmpty(const std::string& path, ErrorInfo* error) const {
  const DirectoryEnum listing = CreateDirectoryEnum(path);
  if (listing.IsEmpty()) return true;
  const ErrorInfo& failure = listing->GetError();
  // A listing that is not empty and has no error holds entries.
  if (!failure.IsError()) return false;
  // A missing folder counts as empty.
  if (failure.IsFileNotFound()) return true;
  // False also stands for a failed listing, so only error tells that from a folder with entries.
  if (error != nullptr) *error = failure;
  return false;
}

std::string CloudFSBridge::GetPathByFileId(const std::string& /*path*/,
                                           const SyncFileId& /*id*/) const {
  ASSERT_FATAL();
  return std::string();
}

bool CloudFSBridge::MoveFile(const std::string& /*from*/, const std::string& /*to*/,
                             ErrorInfo* /*error*/) const {
  ASSERT_FATAL();
  return false;
}
