#pragma once

#include <cstdint>
#include <string>

#include "fs/FileInfoImpl.h"

// The local file information of a file on a FAT volume: the size and
// modification time of a path that matches the expose patterns are the
// exposed ones (FATExposeCache); any other path, and a path that could not
// be examined, report the real values. One thread at a time, as FileInfoImpl.
class FATFileInfoImpl final : public FileInfoImpl {
 public:
  FATFileInfoImpl(std::string path, uint32_t flags);
  // The child name of a folder, examined with lstat.
  FATFileInfoImpl(const std::string& folder, const std::string& name);
  // fstat of an open descriptor of path.
  FATFileInfoImpl(std::string path, int descriptor);

  // No record: the size and time it holds are not the ones this information
  // reports.
  const struct stat* GetNativeStat() const override { return nullptr; }
  int64_t GetSize() const override;
  int64_t GetMTime() const override;
  // Queries the path again; an exposed information stays at its exposed
  // values (new real values reach the cache through a new information).
  bool Refresh(uint32_t flags) override;

 private:
  // The real values offered to the cache, unless the information has no
  // path or holds an error.
  void ExposeReal();
  // The cache's answer for these values becomes this information's.
  void Expose(int64_t mtime, uint64_t size);

  int64_t exposedMTime_ = -1;
  uint64_t exposedSize_ = 0;
  bool exposed_ = false;
};
