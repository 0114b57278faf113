#pragma once

#include <string>

#include "cloud/s3/S3ObjectStore.h"
#include "cloud/util/ObjectSymlinkHandle.h"

// A symbolic link of a folder in an S3 bucket: the shared object-store link.
class S3SymlinkHandle : public ObjectSymlinkHandle {
 public:
  explicit S3SymlinkHandle(const std::string& path)
      : ObjectSymlinkHandle(S3ObjectStore::kKind, path) {}
};
