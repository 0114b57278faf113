#pragma once

#include <string>

#include "fs/util/DiskInfo.h"

// The drive information of a cloud folder: its store (provider and
// container) gets a number of its own, 1 for the first store seen in the
// process, the next number for each new one, the same number for the same
// store for the life of the process; such a store is of type cloud, with
// unlimited capacity and free space and no device. Stores are numbered on any
// thread, under one process-wide lock.
class CloudDiskInfo : public DiskInfoImplBase {
 public:
  // probe is not used: a cloud store has nothing to probe.
  CloudDiskInfo(const std::string& path, bool probe);

  static constexpr uint64_t kUnlimited = 0x7FFFFFFFFFFFFFFFull;
};
