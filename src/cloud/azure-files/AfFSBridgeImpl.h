#pragma once

#include <memory>
#include <string>

#include "cloud/util/CloudFSBridge.h"

// The storage bridge of a folder on an Azure Files share: real
// directories with file ids and settable times, names compared without
// regard to case, no links, ETags or metadata, files created at their
// length and written in ranges of at most 4 MiB; and the factory of the
// back-end's handles, file information and listings. Holds no state: any
// thread.
class AfFSBridgeImpl : public CloudFSBridge {
 public:
  AfFSBridgeImpl() = default;

  int32_t GetType() const override;
  std::string GetFileSystemName(const std::string&) const override { return "AzureFiles"; }
  bool IsCaseSensitive() const override { return false; }
  bool IsObjectStorage() const override { return false; }
  bool SupportsFolders() const override { return true; }
  bool SupportsSymlinks() const override { return false; }
  bool SupportsFinalPathByHandle() const override { return false; }
  bool SupportsAcl() const override { return false; }
  bool SupportsStreams() const override { return false; }
  bool UsesMultipartUpload() const override { return false; }
  bool IsLocalStorage() const override { return false; }
  bool RequiresPreallocation() const override { return true; }
  int64_t GetMaxPartSize() const override { return 4194304; }
  int32_t GetMaxPathLength() const override { return 2048; }
  int32_t GetMaxPathComponentLength() const override { return 255; }
  int32_t GetMaxPathDepth() const override { return 254; }
  // The nine bytes a share refuses in names become "_"; then shortened to
  // maxLength keeping the extension.
  std::string MakeValidFileName(const std::string& name, size_t maxLength) const override;
  // Level by level, shallowest first, each with one create; the levels made
  // before a failing one stay.
  bool CreateDirectory(const std::string& path, ErrorInfo* error) const override;
  // Files (1) and empty files (4), folders (2); another type is a caller's
  // bug (fatal).
  std::shared_ptr<SyncHandle> CreateHandle(const std::string& path,
                                           uint32_t entryType) const override;
  std::shared_ptr<SyncHandle> CreateAsyncFileHandle(const std::string&, AsyncIO*) const override {
    return nullptr;
  }
  SyncFileInfo CreateFileInfo(const std::string& path, uint32_t flags = 0) const override;
  // The interface hands over the child's name, not the enumerator's entry:
  // the child's information is read from the share.
  SyncFileInfo CreateChildFileInfo(const std::string& name,
                                   const SyncFileInfo& parent) const override;
  // From the listing's AfDirectoryEnumImpl::Entry, which holds the
  // properties the listing read: no request of its own.
  SyncFileInfo CreateListedFileInfo(const SyncFileInfo& parent,
                                    const DirectoryEnum& listing) const override;
  SyncFileInfo CreateFileInfoFromHandle(const std::shared_ptr<SyncHandle>& handle) const override;
  DirectoryEnum CreateDirectoryEnum(const std::string& path) const override;
};
