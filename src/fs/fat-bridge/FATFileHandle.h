#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "fs/SyncFileInfo.h"
#include "fs/util/Handle.h"

// The file handle of the FAT bridge. Open for writing, it reports the live
// size and time of its file; otherwise what the FAT bridge's file
// information reports (the exposed values of a path that matches the expose
// patterns), with that information's error in the caller's result.
class FATFileHandle final : public FileHandle {
 public:
  explicit FATFileHandle(std::string path) : FileHandle(std::move(path)) {}

  int64_t GetMTime(IOResult* result) override;
  uint64_t GetSize(IOResult* result) override;

  // The FAT bridge's information of path (query flags 1), its error copied
  // into result when given: what a FAT handle not open for writing answers.
  static SyncFileInfo QueryFileInfo(const std::string& path, IOResult* result);
};
