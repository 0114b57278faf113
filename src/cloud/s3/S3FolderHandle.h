#pragma once

#include <string>

#include "cloud/s3/S3ObjectStore.h"
#include "cloud/util/ObjectFolderHandle.h"

// A folder of a folder tree in an S3 bucket: the shared object-store folder.
class S3FolderHandle : public ObjectFolderHandle {
 public:
  explicit S3FolderHandle(const std::string& path)
      : ObjectFolderHandle(S3ObjectStore::kKind, path) {}
};
