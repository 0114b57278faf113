#include "fs/SyncFilesController.h"

#include "util/FormatArgs.h"

SyncFilesController::SyncFilesController() {
  liveCount_.fetch_add(1);
}

SyncFilesController::~SyncFilesController() {
  liveCount_.fetch_sub(1);
}

bool SyncFilesController::IsIdle() const {
  return queuedJobs == 0 && runningJobs == 0 && (strategy == nullptr || strategy->IsIdle());
}

std::string SyncFilesController::GetJobsStatusText() const {
  std::string text;
  FormatString(text, "jobs_count: %z/%z, strategy_idle: %d, refs: %d",
               static_cast<uint64_t>(queuedJobs), static_cast<uint64_t>(runningJobs),
               strategy == nullptr || strategy->IsIdle() ? 1 : 0,
               static_cast<int>(weak_from_this().use_count()));
  return text;
}
