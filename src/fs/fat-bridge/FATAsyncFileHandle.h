#pragma once

#include <cstdint>
#include <string>

#include "fs/util/AsyncFileHandle.h"

// The asynchronous file handle of the FAT bridge: its size and time answer
// as FATFileHandle's do (live when open for writing, else the exposed
// values of the FAT bridge's file information).
class FATAsyncFileHandle final : public AsyncFileHandle {
 public:
  FATAsyncFileHandle(std::string path, AsyncIO* target);

  int64_t GetMTime(IOResult* result) override;
  uint64_t GetSize(IOResult* result) override;
};
