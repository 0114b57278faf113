#pragma once

#include <string>
#include <utility>

#include "fs/util/Handle.h"

// A file handle that never opens: the handle a storage gives when it cannot
// be reached. Its last error is the one it was made with, and every open
// leaves it so; everything else fails as on a closed FileHandle.
class BadFileHandle final : public FileHandle {
 public:
  BadFileHandle(std::string path, int systemError) : FileHandle(std::move(path)) {
    RecordError(systemError);
  }

  // False without touching the disk.
  bool Open(int32_t, bool = false, int32_t = 0, uint32_t = 0, bool = false) override {
    return false;
  }
};
