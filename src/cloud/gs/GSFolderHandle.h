#pragma once

#include <string>

#include "cloud/gs/GSObjectStore.h"
#include "cloud/util/ObjectFolderHandle.h"

// A folder of a folder tree in a Cloud Storage bucket: the shared
// object-store folder.
class GSFolderHandle : public ObjectFolderHandle {
 public:
  explicit GSFolderHandle(const std::string& path)
      : ObjectFolderHandle(GSObjectStore::kKind, path) {}
};
