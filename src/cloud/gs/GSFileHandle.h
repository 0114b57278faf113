#pragma once

#include <string>

#include "cloud/gs/GSObjectStore.h"
#include "cloud/util/ObjectFileHandle.h"

// One file of a folder in a Cloud Storage bucket: the shared object-store
// file. Every copy is one copy request on the service.
class GSFileHandle : public ObjectFileHandle {
 public:
  explicit GSFileHandle(const std::string& path) : ObjectFileHandle(GSObjectStore::kKind, path) {}
};
