#include "fs/jobs-monitor/JobActivityMonitor.h"

#include <algorithm>
#include <utility>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/TransferSettings.h"
#include "fs/Worker.h"
#include "fs/jobs-monitor/JobActivityInfo.h"
#include "logging/Log.h"

namespace {

// The long-running threshold never exceeds this many seconds.
constexpr int32_t kLongRunningSeconds = 5;

}  // namespace

JobActivityMonitor::JobActivityMonitor(int32_t stuckTimeout, bool forceMonitoring)
    : forceMonitoring_(forceMonitoring) {
  SetStuckTimeout(stuckTimeout);
}

std::shared_ptr<JobActivityMonitor> JobActivityMonitor::Create(const TransferSettings& settings) {
  return std::make_shared<JobActivityMonitor>(
      settings.GetInt(TransferSettings::kDetectStuckJobsTimeout),
      settings.GetBool(TransferSettings::kForceMonitoringActiveJobs));
}

void JobActivityMonitor::SetStuckTimeout(int32_t seconds) {
  stuckTimeout_.store(seconds, std::memory_order_relaxed);
  longRunningThreshold_.store(std::min(seconds, kLongRunningSeconds), std::memory_order_relaxed);
}

int64_t JobActivityMonitor::Counter(const Counters& counters, int32_t activity) {
  if (activity < 0 || activity >= JobActivityInfo::kSlotCount) return 0;
  return counters[static_cast<size_t>(activity)].load(std::memory_order_relaxed);
}

std::atomic<int64_t>* JobActivityMonitor::Slot(Counters& counters, int32_t activity) {
  if (!JobActivityInfo::Exists(activity)) return nullptr;
  return &counters[static_cast<size_t>(activity)];
}

void JobActivityMonitor::AddPending(const Worker::Job& job) {
  if (std::atomic<int64_t>* slot = Slot(pending_, job.GetActivity())) slot->fetch_add(1);
}

void JobActivityMonitor::OnJobStarted(const Worker::Job& job) {
  const int32_t activity = job.GetActivity();
  if (std::atomic<int64_t>* slot = Slot(pending_, activity)) slot->fetch_sub(1);
  if (!job.IsTrackedIndividually() && !forceMonitoring_) return;
  std::lock_guard<std::mutex> lock(activeMutex_);
  if (!activeJobs_.emplace(&job, CachedMonotonicSeconds()).second) return;
  if (std::atomic<int64_t>* slot = Slot(active_, activity)) slot->fetch_add(1);
}

void JobActivityMonitor::OnJobFinished(const Worker::Job& job) {
  const int32_t activity = job.GetActivity();
  if (std::atomic<int64_t>* slot = Slot(finished_, activity)) slot->fetch_add(1);
  std::lock_guard<std::mutex> lock(activeMutex_);
  if (activeJobs_.erase(&job) == 0) return;
  if (std::atomic<int64_t>* slot = Slot(active_, activity)) slot->fetch_sub(1);
}

void JobActivityMonitor::MarkStuck(const Worker::Job* job, int64_t since) {
  AssertCoreLockHeld();
  if (stuckJobs_.count(job) != 0) return;
  StuckJob entry{job->GetActivity(), since, job->GetDescription()};
  LogDebug(LogCategory::kFiles, "ActivityMonitor: Job stuck: p=%p, info=%s(%s)", job,
           job->GetName(), entry.description.c_str());
  stuckJobs_.emplace(job, std::move(entry));
  stuckChanged_ = true;
}

void JobActivityMonitor::UnmarkStuck(const Worker::Job* job) {
  AssertCoreLockHeld();
  if (stuckJobs_.erase(job) == 0) return;
  LogDebug(LogCategory::kFiles, "ActivityMonitor: Job is no longer stuck: p=%p", job);
  stuckChanged_ = true;
}

bool JobActivityMonitor::TakeStuckJobsChanged() {
  AssertCoreLockHeld();
  return std::exchange(stuckChanged_, false);
}

std::vector<std::string> JobActivityMonitor::GetStuckJobs() const {
  AssertCoreLockHeld();
  std::vector<std::string> texts;
  for (const auto& [job, entry] : stuckJobs_) {
    if (JobActivityInfo::Exists(entry.activity)) {
      texts.push_back(JobActivityInfo::FormatWithActivity(entry.activity, entry.description));
    }
  }
  return texts;
}
