#pragma once

#include "cloud/util/CloudDiskInfo.h"

// The drive information of a folder in Google Cloud Storage; its class alone tells the
// kind of store.
class GSDiskInfoImpl : public CloudDiskInfo {
 public:
  using CloudDiskInfo::CloudDiskInfo;
};
