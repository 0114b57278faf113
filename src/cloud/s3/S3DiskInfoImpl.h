#pragma once

#include "cloud/util/CloudDiskInfo.h"

// The drive information of a folder in S3; its class alone tells the
// kind of store.
class S3DiskInfoImpl : public CloudDiskInfo {
 public:
  using CloudDiskInfo::CloudDiskInfo;
};
