#include "fs/jobs/BasePostDownloadJob.h"

#include "fs/SyncFilesController.h"

int32_t BasePostDownloadJob::GetNextStep(SyncFilesController& controller) {
  const int32_t step = SkipAsNotBuilt();
  if (SyncFileEntry* entry = GetEntry(); entry != nullptr) {
    controller.OnPostDownloadWorkFinished(entry, false);
  }
  return step;
}
