#include "fs/jobs/ScanTreeForFSEventsJob.h"

#include "fs/SyncFileEntry.h"

bool ScanTreeForFSEventsJob::ShouldScanEntry(const SyncFileEntry& entry) {
  return entry.IsForceIndex();
}

bool ScanTreeForFSEventsJob::CanQueueMore(uint64_t outstanding,
                                          const SyncFilesController& controller) {
  return outstanding < controller.GetRunningJobsLimit();
}

void ScanTreeForFSEventsJob::Process(SyncFilesController& controller) {
  SyncFileEntry* entry = GetEntry();
  if (entry == nullptr) return;
  entry->SetForceIndex(false);
  controller.QueueCheckFileOnFSEvent(entry->GetFullPath());
}
