#pragma once

#include <string>

#include "cloud/gs/GSObjectStore.h"
#include "cloud/util/ObjectSymlinkHandle.h"

// A symbolic link of a folder in a Cloud Storage bucket: the shared
// object-store link.
class GSSymlinkHandle : public ObjectSymlinkHandle {
 public:
  explicit GSSymlinkHandle(const std::string& path)
      : ObjectSymlinkHandle(GSObjectStore::kKind, path) {}
};
