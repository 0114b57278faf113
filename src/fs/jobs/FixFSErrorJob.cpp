#include "fs/jobs/FixFSErrorJob.h"

#include "fs/SyncFilesController.h"

bool FixFSErrorJob::CanQueueMore(uint64_t outstanding, const SyncFilesController& controller) {
  return outstanding < controller.GetRunningJobsLimit();
}
