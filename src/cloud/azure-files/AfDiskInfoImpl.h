#pragma once

#include "cloud/util/CloudDiskInfo.h"

// The drive information of a folder in Azure Files; its class alone tells the
// kind of store.
class AfDiskInfoImpl : public CloudDiskInfo {
 public:
  using CloudDiskInfo::CloudDiskInfo;
};
