#pragma once

#include <cstdint>
#include <string>

#include "cloud/s3/S3ObjectStore.h"
#include "cloud/util/ObjectDirectoryEnum.h"

using S3DirectoryEntry = ObjectListingEntry;

// The children of a folder in an S3 bucket: the shared object-store
// listing over S3's requests.
class S3DirectoryEnumImpl : public ObjectDirectoryEnum {
 public:
  S3DirectoryEnumImpl(const std::string& path, int32_t flags)
      : ObjectDirectoryEnum(S3ObjectStore::kKind, path, flags) {}
};
