#pragma once

#include "fs/jobs/BasePostDownloadJob.h"

// The post-download work of a piece-wise torrent's stream.
class FixSuffixOnStreamJob : public BasePostDownloadJob {
 public:
  using BasePostDownloadJob::BasePostDownloadJob;
  const char* GetName() const override { return "FixSuffixOnStreamJob"; }
};
