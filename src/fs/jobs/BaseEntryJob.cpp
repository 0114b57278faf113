#include "fs/jobs/BaseEntryJob.h"

#include "fs/ShareContext.h"
#include "fs/SyncFilesController.h"
#include "logging/Log.h"

bool BaseEntryJob::Perform(SyncFilesController& controller) {
  LogDebug(2, "FC[%R]: %s is not built yet, nothing done", &controller.GetShare().logTag,
           GetName());
  return false;
}
