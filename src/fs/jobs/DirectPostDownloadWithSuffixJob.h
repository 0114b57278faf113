#pragma once

#include "fs/jobs/BasePostDownloadJob.h"

// The post-download work of a direct torrent's file downloaded under a suffix name.
class DirectPostDownloadWithSuffixJob : public BasePostDownloadJob {
 public:
  using BasePostDownloadJob::BasePostDownloadJob;
  const char* GetName() const override { return "DirectPostDownloadWithSuffixJob"; }
};
