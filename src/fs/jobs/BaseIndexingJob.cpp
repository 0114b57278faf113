#include "fs/jobs/BaseIndexingJob.h"

#include "fs/SyncFilesController.h"

BaseIndexingJob::BaseIndexingJob(SyncFilesController& controller) : controller_(controller) {
  controller_.liveIndexingJobs.fetch_add(1);
  controller_.indexingStarted = true;
}

BaseIndexingJob::~BaseIndexingJob() {
  // A job dropped by a stopping pool is destroyed on that pool's thread.
  controller_.liveIndexingJobs.fetch_sub(1);
}
