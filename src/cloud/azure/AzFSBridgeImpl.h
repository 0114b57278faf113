#pragma once

#include <memory>
#include <string>

#include "cloud/util/ObjectStoreFSBridge.h"

// The storage bridge of a folder in an Azure Blob container: the shared
// object-store answers with Azure Blob's name, part sizes, handles, and its
// own listings and file information (a listing brings the blobs' metadata).
class AzFSBridgeImpl : public ObjectStoreFSBridge {
 public:
  AzFSBridgeImpl();

  int32_t GetType() const override;
  std::string GetFileSystemName(const std::string&) const override { return "AzureBlob"; }
  bool SupportsFSMetaWrite() const override { return true; }
  int64_t GetMinPartSize() const override { return 32768; }
  int64_t GetMaxPartSize() const override { return 104857600; }
  // A last "." or "/" and every CR or LF become "_".
  std::string MakeValidFileName(const std::string& name, size_t) const override;
  SyncFileInfo CreateFileInfo(const std::string& path, uint32_t flags = 0) const override;
  // From the listing's AzBlobEntry, without a request unless it names a
  // link whose target the listing did not read.
  SyncFileInfo CreateListedFileInfo(const SyncFileInfo& parent,
                                    const DirectoryEnum& listing) const override;
  using ObjectStoreFSBridge::CreateDirectoryEnum;
  DirectoryEnum CreateDirectoryEnum(const std::string& path, uint32_t flags) const override;
  FSMeta CreateFSMeta() const override;
  FSMeta CreateFSMetaForEntry(const FSMetaFields& attributes,
                              const ShareContext& share) const override;

 protected:
  std::shared_ptr<SyncHandle> CreateFileHandle(const std::string& path) const override;
  std::shared_ptr<SyncHandle> CreateSymlinkHandle(const std::string& path) const override;
  uint32_t ProbeListingFlags() const override;
};
