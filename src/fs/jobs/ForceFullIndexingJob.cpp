#include "fs/jobs/ForceFullIndexingJob.h"

#include "fs/SyncFileEntry.h"

bool ForceFullIndexingJob::ShouldScanEntry(const SyncFileEntry& entry) {
  return entry.IsForceUpdate();
}

bool ForceFullIndexingJob::CanQueueMore(uint64_t /*outstanding*/,
                                        const SyncFilesController& controller) {
  return controller.GetCounter(0) < controller.GetRunningJobsLimit();
}

int32_t ForceFullIndexingJob::GetNextStep(SyncFilesController& controller) {
  if (SyncFileEntry* entry = GetEntry()) controller.QueueFullIndexCheck(entry);
  return SKIP;
}
