#include "fs/jobs/FileEntryJob.h"

int32_t FileEntryJob::GetFirstStep(SyncFilesController& controller) {
  if (GetContext() != nullptr && HasRemoteEntry() && !CanInsertRemoteEntry(controller)) {
    return SKIP;
  }
  return SkipAsNotBuilt();
}

// Never reached while GetFirstStep answers SKIP.
QM_COROUTINE FileEntryJob::Task FileEntryJob::CoPerform(SyncFilesController& /*controller*/,
                                                        CoUtil::Scheduler& /*scheduler*/) {
  co_return;
}

QM_COROUTINE FileEntryJob::Task FileEntryJob::CoComplete(SyncFilesController& /*controller*/,
                                                         CoUtil::Scheduler& /*scheduler*/) {
  co_return;
}
