#pragma once

#include <cerrno>
#include <string>

#include "cloud/azure/AzObjectStore.h"
#include "cloud/util/ObjectSymlinkHandle.h"

// A symbolic link of a folder in a blob container: the shared object-store
// link.
class AzSymlinkHandle : public ObjectSymlinkHandle {
 public:
  explicit AzSymlinkHandle(const std::string& path)
      : ObjectSymlinkHandle(AzObjectStore::kKind, path) {}

  // A blob's time comes from its file information: -1 with ENOSYS.
  int64_t GetMTime(IOResult* result) override {
    RecordError(ENOSYS, result != nullptr ? &result->error : nullptr);
    return -1;
  }
};
