#pragma once

#include <memory>
#include <string>

#include "cloud/od/requests/ODRequest.h"
#include "cloud/util/CloudFSBridge.h"

// The storage bridge of a folder in a OneDrive drive: real folders that can
// be renamed and moved, uploads in parts of 5 to 60 MiB, no links, streams
// or per-object metadata, and the factory of the OneDrive handles, file
// information and listings. Holds no state: any thread uses it.
class ODFSBridgeImpl : public CloudFSBridge {
 public:
  ODFSBridgeImpl() = default;

  int32_t GetType() const override;
  std::string GetFileSystemName(const std::string&) const override { return "OneDrive"; }
  bool IsCaseSensitive() const override { return false; }
  bool IsObjectStorage() const override { return false; }
  bool SupportsFolders() const override { return true; }
  bool SupportsSymlinks() const override { return false; }
  bool SupportsETags() const override { return false; }
  bool SupportsFinalPathByHandle() const override { return false; }
  bool SupportsAcl() const override { return false; }
  bool SupportsStreams() const override { return false; }
  bool SupportsRename() const override { return true; }
  bool SupportsFSMeta() const override { return false; }
  bool SupportsFSMetaWrite() const override { return false; }
  bool UsesMultipartUpload() const override { return true; }
  bool IsLocalStorage() const override { return false; }
  bool RequiresWriteAggregation() const override { return true; }
  bool SupportsSetFileTimes() const override { return true; }
  bool HasStableFileIds() const override { return true; }
  int64_t GetMinPartSize() const override { return 5242880; }
  int64_t GetMaxPartSize() const override { return 62914560; }
  int64_t GetMaxPartsCount() const override { return -1; }
  // The upload session's fragments (ODFileHandle::kPartGranularity).
  int64_t GetPartGranularity() const override;
  int32_t GetMaxPathLength() const override { return 384; }
  int32_t GetMaxPathComponentLength() const override { return 384; }
  int32_t GetMaxPathDepth() const override { return -1; }
  // The bytes the service refuses become "_", and so do a leading and a
  // trailing white space; the length stays.
  std::string MakeValidFileName(const std::string& name, size_t maxLength) const override;
  // Every folder of the path, top down, one request each.
  bool CreateDirectory(const std::string& path, ErrorInfo* error) const override;
  // Within one drive; another drive's path is EXDEV (the caller copies).
  bool MoveFile(const std::string& from, const std::string& to, ErrorInfo* error) const override;
  // Files (1) and empty files (4), folders (2); none for another type.
  std::shared_ptr<SyncHandle> CreateHandle(const std::string& path,
                                           uint32_t entryType) const override;
  std::shared_ptr<SyncHandle> CreateAsyncFileHandle(const std::string&, AsyncIO*) const override {
    return nullptr;
  }
  SyncFileInfo CreateFileInfo(const std::string& path, uint32_t flags = 0) const override;
  // The interface hands over the child's name, not its listing entry: the
  // child's information is read from the drive.
  SyncFileInfo CreateChildFileInfo(const std::string& name,
                                   const SyncFileInfo& parent) const override;
  // A listed child, without a request.
  SyncFileInfo CreateChildFileInfo(const std::string& parentPath, const ODDriveItem& entry) const;
  // The same of the listing's current ODDriveItem: the children listing
  // gives what a read of the item gives.
  SyncFileInfo CreateListedFileInfo(const SyncFileInfo& parent,
                                    const DirectoryEnum& listing) const override;
  SyncFileInfo CreateFileInfoFromHandle(const std::shared_ptr<SyncHandle>& handle) const override;
  DirectoryEnum CreateDirectoryEnum(const std::string& path) const override;
  DirectoryEnum CreateDirectoryEnum(const std::string& path, uint32_t flags) const override;
};
