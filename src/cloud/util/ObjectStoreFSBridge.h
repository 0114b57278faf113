#pragma once

#include <memory>
#include <string>

#include "cloud/util/CloudFSBridge.h"
#include "cloud/util/ObjectStore.h"

// The storage bridge answers the object-store back-ends share: buckets of
// objects whose folders are marker objects or shared key prefixes, links
// objects holding their target, attributes object metadata, large files
// multipart uploads of 5 MiB parts at least. Each back-end names itself,
// makes its handles and metadata. Holds no state, so any thread uses it and
// any two are interchangeable.
class ObjectStoreFSBridge : public CloudFSBridge {
 public:
  explicit ObjectStoreFSBridge(const ObjectStoreKind& kind) : kind_(kind) {}

  bool IsCaseSensitive() const override { return true; }
  bool IsObjectStorage() const override { return true; }
  // Folders are marker objects or shared key prefixes.
  bool SupportsFolders() const override { return false; }
  // Links are objects holding their target, never followed.
  bool SupportsSymlinks() const override { return true; }
  bool SupportsFollowSymlinks() const override { return false; }
  bool SupportsETags() const override { return true; }
  bool SupportsFinalPathByHandle() const override { return false; }
  bool SupportsAcl() const override { return false; }
  bool SupportsStreams() const override { return false; }
  bool SupportsFSMeta() const override { return true; }
  bool UsesMultipartUpload() const override { return true; }
  bool IsLocalStorage() const override { return false; }
  bool SupportsSetFileTimes() const override { return false; }
  bool HasStableFileIds() const override { return false; }
  // A ranged read past an object's end is refused, not shortened.
  bool SupportsPageRoundedReads() const override { return false; }
  int64_t GetMinPartSize() const override { return 5242880; }
  int64_t GetMaxPartSize() const override { return -1; }
  int64_t GetMaxPartsCount() const override { return 10000; }
  bool MeasuresPathInUtf8() const override { return true; }
  int32_t GetMaxPathLength() const override { return 1024; }
  int32_t GetMaxPathComponentLength() const override { return 1024; }
  int32_t GetMaxPathDepth() const override { return -1; }
  // One key of the folder's direct children: none, or a missing folder or
  // bucket, is empty.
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
  // child's information is read from the bucket.
  SyncFileInfo CreateChildFileInfo(const std::string& name,
                                   const SyncFileInfo& parent) const override;
  // From the listing's ObjectListingEntry, without a request.
  SyncFileInfo CreateListedFileInfo(const SyncFileInfo& parent,
                                    const DirectoryEnum& listing) const override;
  SyncFileInfo CreateFileInfoFromHandle(const std::shared_ptr<SyncHandle>& handle) const override;
  DirectoryEnum CreateDirectoryEnum(const std::string& path) const override;
  DirectoryEnum CreateDirectoryEnum(const std::string& path, uint32_t flags) const override;

 protected:
  virtual std::shared_ptr<SyncHandle> CreateFileHandle(const std::string& path) const = 0;
  virtual std::shared_ptr<SyncHandle> CreateSymlinkHandle(const std::string& path) const = 0;
  // The flags of a listing that asks for one child at most.
  virtual uint32_t ProbeListingFlags() const;

  const ObjectStoreKind& kind_;
};
