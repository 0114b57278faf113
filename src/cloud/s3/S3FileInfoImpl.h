#pragma once

#include <cstdint>
#include <string>

#include "cloud/s3/S3ObjectStore.h"
#include "cloud/util/ObjectFileInfo.h"

// What one path of a folder in an S3 bucket is: the shared object-store
// file information over S3's requests.
class S3FileInfoImpl : public ObjectFileInfo {
 public:
  S3FileInfoImpl(const std::string& path, uint32_t flags)
      : ObjectFileInfo(S3ObjectStore::kKind, path, flags) {}
  S3FileInfoImpl(const std::string& parentPath, const ObjectListingEntry& entry)
      : ObjectFileInfo(S3ObjectStore::kKind, parentPath, entry) {}
};
