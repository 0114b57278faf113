#pragma once

#include <cstdint>
#include <string>

#include "cloud/gs/GSObjectStore.h"
#include "cloud/util/ObjectFileInfo.h"

// What one path of a folder in a Cloud Storage bucket is: the shared
// object-store file information over the Cloud Storage requests.
class GSFileInfoImpl : public ObjectFileInfo {
 public:
  GSFileInfoImpl(const std::string& path, uint32_t flags)
      : ObjectFileInfo(GSObjectStore::kKind, path, flags) {}
  GSFileInfoImpl(const std::string& parentPath, const ObjectListingEntry& entry)
      : ObjectFileInfo(GSObjectStore::kKind, parentPath, entry) {}
};
