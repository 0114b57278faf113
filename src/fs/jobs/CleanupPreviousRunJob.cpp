#include "fs/jobs/CleanupPreviousRunJob.h"

#include <utility>

#include "fs/PreviousJobRunContext.h"

CleanupPreviousRunJob::CleanupPreviousRunJob(BencEntity config) : config_(std::move(config)) {
  // The copy crosses to the disk thread: none of it may borrow the
  // record's buffer.
  config_.MakeOwned();
}

bool CleanupPreviousRunJob::Execute() {
  // Without a controller there is no folder root: the database is looked
  // for in the storage folder, where a master's virtual folder keeps it.
  PreviousJobRunContext context(nullptr, std::move(config_));
  if (context.Initialize()) context.MarkDbForRemoval();
  return true;
}
