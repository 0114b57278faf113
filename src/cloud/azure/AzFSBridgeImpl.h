#pragma once

#include <memory>
#include <string>

#include "cloud/util/CloudFSBridge.h"

// The storage bridge of a folder in an Azure Blob container: the fixed
// answers of object storage and the factory of the Azure Blob handles, file
// information, listings and metadata. Holds no state, so any thread uses it and any two
// are interchangeable.
class AzFSBridgeImpl : public CloudFSBridge {
 public:
  AzFSBridgeImpl() = default;

  int32_t GetType() const override;
  std::string GetFileSystemName(const std::string&) const override { return "AzureBlob"; }
  bool IsCaseSensitive() const override { return true; }
  bool IsObjectStorage() const override { return true; }
  // Folders are marker blobs or shared name prefixes.
  bool SupportsFolders() const override { return false; }
  // Links are blobs holding their target, never followed.
  bool SupportsSymlinks() const override { return true; }
  bool SupportsFollowSymlinks() const override { return false; }
  bool SupportsETags() const override { return true; }
  bool SupportsFinalPathByHandle() const override { return false; }
  bool SupportsAcl() const override { return false; }
  bool SupportsStreams() const override { return false; }
  bool SupportsFSMeta() const override { return true; }
  bool SupportsFSMetaWrite() const override { return true; }
  bool UsesMultipartUpload() const override { return true; }
  bool IsLocalStorage() const override { return false; }
  bool SupportsSetFileTimes() const override { return false; }
  bool HasStableFileIds() const override { return false; }
  // A ranged read past a blob's end is refused, not shortened.
  bool SupportsPageRoundedReads() const override { return false; }
  int64_t GetMinPartSize() const override { return 32768; }
  int64_t GetMaxPartSize() const override { return 104857600; }
  int64_t GetMaxPartsCount() const override { return 10000; }
  bool MeasuresPathInUtf8() const override { return true; }
  int32_t GetMaxPathLength() const override { return 1024; }
  int32_t GetMaxPathComponentLength() const override { return 1024; }
  int32_t GetMaxPathDepth() const override { return -1; }
  // A last "." or "/" and every CR or LF become "_".
  std::string MakeValidFileName(const std::string& name, size_t) const override;
  // One blob of the folder's children: none, or a missing folder or
  // container, is empty.
  bool IsDirectoryEmpty(const std::string& path, ErrorInfo* error) const override;
  // Files (1) and empty files (4), folders (2) and links (3); another type
  // is a caller's bug (fatal).
  std::shared_ptr<SyncHandle> CreateHandle(const std::string& path,
                                           uint32_t entryType) const override;
  std::shared_ptr<SyncHandle> CreateAsyncFileHandle(const std::string&, AsyncIO*) const override {
    return nullptr;
  }
  SyncFileInfo CreateFileInfo(const std::string& path, uint32_t flags = 0) const override;
  // The interface hands over the child's name, not its listing entry: the
  // child's information is read from the container.
  SyncFileInfo CreateChildFileInfo(const std::string& name,
                                   const SyncFileInfo& parent) const override;
  SyncFileInfo CreateFileInfoFromHandle(const std::shared_ptr<SyncHandle>& handle) const override;
  DirectoryEnum CreateDirectoryEnum(const std::string& path) const override;
  DirectoryEnum CreateDirectoryEnum(const std::string& path, uint32_t flags) const override;
  FSMeta CreateFSMeta() const override;
  FSMeta CreateFSMetaForEntry(const FSMetaFields& attributes,
                              const ShareContext& share) const override;
};
