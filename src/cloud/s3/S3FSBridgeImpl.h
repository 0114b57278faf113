#pragma once

#include <memory>
#include <string>

#include "cloud/util/ObjectStoreFSBridge.h"

// The storage bridge of a folder in an S3 bucket: the shared object-store
// answers, S3's name and handles, and metadata rewrites (a copy onto
// itself).
class S3FSBridgeImpl : public ObjectStoreFSBridge {
 public:
  S3FSBridgeImpl();

  int32_t GetType() const override;
  std::string GetFileSystemName(const std::string&) const override { return "S3"; }
  bool SupportsFSMetaWrite() const override { return true; }
  std::string MakeValidFileName(const std::string& name, size_t) const override { return name; }
  FSMeta CreateFSMeta() const override;
  FSMeta CreateFSMetaForEntry(const FSMetaFields& attributes,
                              const ShareContext& share) const override;

 protected:
  std::shared_ptr<SyncHandle> CreateFileHandle(const std::string& path) const override;
  std::shared_ptr<SyncHandle> CreateSymlinkHandle(const std::string& path) const override;
};
