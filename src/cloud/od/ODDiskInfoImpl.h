#pragma once

#include "cloud/util/CloudDiskInfo.h"

// The drive information of a folder in OneDrive; its class alone tells the
// kind of store.
class ODDiskInfoImpl : public CloudDiskInfo {
 public:
  using CloudDiskInfo::CloudDiskInfo;
};
