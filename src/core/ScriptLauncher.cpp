#include "core/ScriptLauncher.h"

#include <utility>

#include "core/ExecuteScriptJob.h"
#include "core/RunContext.h"
#include "core/SettingsRecords.h"
#include "core/SyncMessageThread.h"
#include "fs/DiskIO.h"

namespace {

// A drive pool of one disk thread of the general kind, and the priority of
// script jobs on it.
constexpr int32_t kDriveThreads = 1;
constexpr int32_t kDriveKind = 0;
constexpr int32_t kScriptPriority = 1;

}  // namespace

ScriptLauncher::ScriptLauncher(std::shared_ptr<RunContext> runContext)
    : runContext_(std::move(runContext)) {}

ScriptLauncher::~ScriptLauncher() = default;

bool ScriptLauncher::Launch(std::unique_ptr<ExecuteScriptJob>& job) {
  job->SetCompletionQueueId(SyncMessageThread::Instance().GetDiskIOQueueId());
  job->SetLauncher(weak_from_this());
  const int32_t limit = CoreSettings().max_running_scripts.load();
  if (limit > 0 && runningCount_ >= limit) {
    waiting_.push_back(std::move(job));
    return true;
  }
  const std::shared_ptr<DiskIO> diskIO = runContext_->diskIO.lock();
  if (!diskIO) return false;
  const int64_t driveId = diskIO->CreateDriveId(kDriveThreads, kDriveKind);
  if (driveId == -1) return false;
  if (Queue(*diskIO, job, driveId)) return true;
  diskIO->RemoveDrive(driveId);
  return false;
}

bool ScriptLauncher::Queue(DiskIO& diskIO, std::unique_ptr<ExecuteScriptJob>& job,
                           int64_t driveId) {
  job->SetDriveId(driveId);
  std::unique_ptr<Worker::Job> queued(job.release());
  if (!diskIO.AddJob(driveId, queued, kScriptPriority)) {
    // A refused job comes back untouched: it is still this script job.
    job.reset(static_cast<ExecuteScriptJob*>(queued.release()));
    return false;
  }
  ++runningCount_;
  return true;
}

void ScriptLauncher::OnJobDone(ExecuteScriptJob& job) {
  --runningCount_;
  const int64_t driveId = job.GetDriveId();
  const std::shared_ptr<DiskIO> diskIO = runContext_->diskIO.lock();
  while (!waiting_.empty()) {
    std::unique_ptr<ExecuteScriptJob> next = std::move(waiting_.front());
    waiting_.pop_front();
    // Without the disk I/O service the job is dropped without running.
    if (!diskIO) return;
    if (Queue(*diskIO, next, driveId)) return;
  }
  if (diskIO) {
    // Not from inside the drive's own completion: the removal stops its thread.
    PostFunctionToMessageThread([diskIO, driveId] { diskIO->RemoveDrive(driveId); });
  }
}
