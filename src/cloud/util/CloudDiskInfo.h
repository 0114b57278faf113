#pragma once

#include <cstdint>
#include <string>

#include "fs/util/DiskInfo.h"

// The drive information of a cloud folder. Every cloud root (provider and
// root components, CloudPath::GetRootString) gets its own drive number for
// the life of the process, counted from 2^35 + 1 so that it never equals a
// local file system's device number; folders of one bucket or container
// share it. Kind cloud, unlimited capacity and free space, no device.
// Numbered on any thread, under one process-wide lock.
class CloudDiskInfo : public DiskInfoImplBase {
 public:
  // Numbers are handed out after this one.
  static constexpr int64_t kFirstDriveIdBase = int64_t{1} << 35;
  static constexpr uint64_t kUnlimited = 0x7FFFFFFFFFFFFFFFull;

  // probe is not used: a cloud store has nothing to probe.
  CloudDiskInfo(const std::string& path, bool probe);
};
