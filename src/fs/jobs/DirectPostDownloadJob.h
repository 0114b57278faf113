#pragma once

#include "fs/jobs/BasePostDownloadJob.h"

// The post-download work of a direct torrent's file.
class DirectPostDownloadJob : public BasePostDownloadJob {
 public:
  using BasePostDownloadJob::BasePostDownloadJob;
  const char* GetName() const override { return "DirectPostDownloadJob"; }
};
