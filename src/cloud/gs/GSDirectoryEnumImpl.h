#pragma once

#include <cstdint>
#include <string>

#include "cloud/gs/GSObjectStore.h"
#include "cloud/util/ObjectDirectoryEnum.h"

// The children of a folder in a Cloud Storage bucket: the shared
// object-store listing over the Cloud Storage requests.
class GSDirectoryEnumImpl : public ObjectDirectoryEnum {
 public:
  using Entry = ObjectListingEntry;

  GSDirectoryEnumImpl(const std::string& path, int32_t flags)
      : ObjectDirectoryEnum(GSObjectStore::kKind, path, flags) {}
};
