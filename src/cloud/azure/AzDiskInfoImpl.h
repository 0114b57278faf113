#pragma once

#include "cloud/util/CloudDiskInfo.h"

// The drive information of a folder in Azure Blob; its class alone tells the
// kind of store.
class AzDiskInfoImpl : public CloudDiskInfo {
 public:
  using CloudDiskInfo::CloudDiskInfo;
};
