#pragma once

#include <string>

#include "cloud/azure/AzObjectStore.h"
#include "cloud/util/ObjectFolderHandle.h"

// A folder of a folder tree in a blob container: the shared object-store
// folder, its marker blob's metadata replaced in place.
class AzFolderHandle : public ObjectFolderHandle {
 public:
  explicit AzFolderHandle(const std::string& path)
      : ObjectFolderHandle(AzObjectStore::kKind, path) {}
};
