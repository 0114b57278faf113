#include "core/ScriptLauncher.h"

#include <algorithm>
#include <utility>

#include "core/ExecuteScriptJob.h"
#include "core/RunContext.h"
#include "core/RunningScripts.h"
#include "core/SettingsRecords.h"
#include "core/SyncMessageThread.h"
#include "fs/DiskIO.h"
#include "logging/Log.h"
#include "util/posix/RunProcess.h"

namespace {

// A private drive pool of one disk thread, without large blocks; a script
// job wakes its thread at once.
constexpr uint64_t kDriveThreads = 1;
constexpr bool kLargeBlocks = false;
constexpr bool kWakeThread = true;

}  // namespace

ScriptLauncher::ScriptLauncher(std::shared_ptr<RunContext> runContext,
                               const std::string& recordPath)
    : runContext_(std::move(runContext)),
      runningScripts_(recordPath.empty() ? nullptr : std::make_shared<RunningScripts>(recordPath)) {
  if (runningScripts_) runningScripts_->EndLeftovers();
}

ScriptLauncher::~ScriptLauncher() = default;

bool ScriptLauncher::Launch(std::unique_ptr<ExecuteScriptJob>& job) {
  job->SetCompletionQueueId(SyncMessageThread::Instance().GetDiskIOQueueId());
  job->SetLauncher(weak_from_this());
  job->SetRunningScripts(runningScripts_);
  const int32_t limit = CoreSettings().max_running_scripts.load();
  if (limit > 0 && runningCount_ >= limit) {
    waiting_.push_back(std::move(job));
    return true;
  }
  const std::shared_ptr<DiskIO> diskIO = runContext_->diskIO.lock();
  if (!diskIO) return false;
  const int64_t driveId = diskIO->CreateDriveId(kDriveThreads, kLargeBlocks);
  if (driveId == -1) return false;
  if (Queue(*diskIO, job, driveId)) return true;
  diskIO->RemoveDrive(driveId);
  return false;
}

bool ScriptLauncher::Queue(DiskIO& diskIO, std::unique_ptr<ExecuteScriptJob>& job,
                           int64_t driveId) {
  job->SetDriveId(driveId);
  const ExecuteScriptJob* const holder = job.get();
  std::weak_ptr<ExecuteScriptJob::ControlCb> control = job->GetControl();
  std::unique_ptr<Worker::Job> queued(job.release());
  if (!diskIO.AddJob(driveId, queued, kWakeThread)) {
    // A refused job comes back untouched: it is still this script job.
    job.reset(static_cast<ExecuteScriptJob*>(queued.release()));
    return false;
  }
  ++runningCount_;
  holding_.emplace_back(holder, std::move(control));
  return true;
}

void ScriptLauncher::EndScriptsForStop() {
  waiting_.clear();
  // Also the runs no keeper took yet, and those whose keeper never answers.
  EndRunsForStop();
  for (const auto& [job, weak] : holding_) {
    if (const std::shared_ptr<ExecuteScriptJob::ControlCb> control = weak.lock()) {
      control->EndForStop();
    }
  }
}

void ScriptLauncher::OnJobDone(ExecuteScriptJob& job) {
  --runningCount_;
  std::erase_if(holding_, [&job](const auto& held) { return held.first == &job; });
  const int64_t driveId = job.GetDriveId();
  const std::shared_ptr<DiskIO> diskIO = runContext_->diskIO.lock();
  if (!diskIO) {
    // Without the disk I/O service no waiting script can run any more.
    if (!waiting_.empty()) {
      LogMessage(LogCategory::kCore,
                 "ScriptLauncher: %z waiting scripts dropped: no disk I/O service",
                 static_cast<uint64_t>(waiting_.size()));
    }
    waiting_.clear();
    return;
  }
  while (!waiting_.empty()) {
    std::unique_ptr<ExecuteScriptJob> next = std::move(waiting_.front());
    waiting_.pop_front();
    if (Queue(*diskIO, next, driveId)) return;
    LogMessage(LogCategory::kCore,
               "ScriptLauncher: a waiting script was refused by the disk I/O service");
  }
  if (diskIO) {
    // Not from inside the drive's own completion: the removal stops its thread.
    PostFunctionToMessageThread([diskIO, driveId] { diskIO->RemoveDrive(driveId); });
  }
}
