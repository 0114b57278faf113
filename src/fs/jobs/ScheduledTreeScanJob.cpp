#include "fs/jobs/ScheduledTreeScanJob.h"

#include "fs/ShareContext.h"
#include "fs/SyncFilesController.h"
#include "logging/Log.h"

void ScheduledTreeScanJob::Schedule(const std::string& reason) {
  reason_ = reason;
  LogDebug(2, "FC[%R]: %s scheduled, reason \"%s\"; the tree walk is not built yet",
           &controller_.GetShare().logTag, name_.c_str(), reason.c_str());
}

bool ScheduledTreeScanJob::Cancel() {
  const bool armed = reason_.has_value();
  reason_.reset();
  return armed;
}
