#pragma once

#include "fs/jobs/CheckFileOnFSEventJob.h"

// The check of an entry whose file must be indexed again in full: the event
// check in the least urgent queue class.
class CheckFileForFullIndexingJob : public CheckFileOnFSEventJob {
 public:
  using CheckFileOnFSEventJob::CheckFileOnFSEventJob;

  const char* GetName() const override { return "CheckFileForFullIndexingJob"; }
  FCPriority GetPriority() const override { return 0; }
};
