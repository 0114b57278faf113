#include "fs/jobs-monitor/JobActivityMonitor.h"

#include <algorithm>
#include <utility>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/TransferSettings.h"
#include "fs/Worker.h"
#include "fs/jobs-monitor/ApiJobActivityMonitorSerializer.h"
#include "fs/jobs-monitor/BaseJobActivityMonitorSerializer.h"
#include "fs/jobs-monitor/JobActivityInfo.h"
#include "logging/Log.h"
#include "util/TimeBase.h"

namespace {

// The long-running threshold never exceeds this many seconds.
constexpr int32_t kLongRunningSeconds = 5;
// A recent text older than this is no longer shown.
constexpr int64_t kRecentSeconds = 60;

}  // namespace

JobActivityMonitor::JobActivityMonitor(int32_t stuckTimeout, bool forceMonitoring,
                                       MillisecondsClock clock)
    : forceMonitoring_(forceMonitoring), clock_(clock) {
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

// ---- A job's life

void JobActivityMonitor::OnJobQueued(const Worker::Job& job) {
  if (!IsSlot(job.GetActivity())) return;
  pending_[Index(job.GetActivity())].value.fetch_add(1, std::memory_order_relaxed);
}

void JobActivityMonitor::OnJobStarted(const Worker::Job& job) {
  if (!IsSlot(job.GetActivity())) return;
  pending_[Index(job.GetActivity())].value.fetch_sub(1, std::memory_order_relaxed);
  if (HasActivity(&job)) AddActiveJob(job, CachedMonotonicSeconds());
}

void JobActivityMonitor::AddActiveJob(const Worker::Job& job, int64_t time) {
  const int32_t activity = job.GetActivity();
  if (!IsSlot(activity)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!HasActivity(&job)) return;
  // A job entered twice (watching began between its start and its
  // detector's check) counts once, so that its end brings the count back.
  if (!activeJobs_.emplace(&job, time).second) return;
  active_[Index(activity)].value.fetch_add(1, std::memory_order_relaxed);
}

void JobActivityMonitor::UpdateActiveJob(const Worker::Job& job, int64_t time) {
  const int32_t activity = job.GetActivity();
  if (!IsSlot(activity)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto [entry, added] = activeJobs_.emplace(&job, time);
  if (!added) {
    entry->second = time;
    return;
  }
  // Every entry is counted: RemoveActiveJob skips an activity whose count is
  // 0, and an entry it skipped would outlive its job.
  active_[Index(activity)].value.fetch_add(1, std::memory_order_relaxed);
}

void JobActivityMonitor::RemoveActiveJob(const Worker::Job& job) {
  const int32_t activity = job.GetActivity();
  if (!IsSlot(activity)) return;
  std::atomic<int64_t>& count = active_[Index(activity)].value;
  if (count.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = activeJobs_.find(&job);
  if (found == activeJobs_.end()) return;
  if (count.fetch_sub(1, std::memory_order_relaxed) == 1 &&
      (forceMonitoring_ || watchers_.load(std::memory_order_relaxed) > 0)) {
    recent_[Index(activity)] = RecentJob{found->second, job.GetDescription()};
  }
  activeJobs_.erase(found);
}

void JobActivityMonitor::OnJobFinished(const Worker::Job& job) {
  if (!IsSlot(job.GetActivity())) return;
  finished_[Index(job.GetActivity())].value.fetch_add(1, std::memory_order_relaxed);
  RemoveActiveJob(job);
}

// ---- Watching

void JobActivityMonitor::AddWatcher() {
  std::lock_guard<std::mutex> lock(mutex_);
  watchers_.fetch_add(1, std::memory_order_relaxed);
}

void JobActivityMonitor::RemoveWatcher() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (watchers_.fetch_sub(1, std::memory_order_relaxed) != 1 || forceMonitoring_) return;
  recent_.fill(RecentJob{});
}

bool JobActivityMonitor::HasActivity(const Worker::Job* job) const {
  return (job != nullptr && job->IsMonitoringForced()) || forceMonitoring_ ||
         watchers_.load(std::memory_order_relaxed) > 0;
}

// ---- Stuck and long-running jobs

bool JobActivityMonitor::IsOverTime(int64_t now, int64_t time) const {
  return time > 0 && now - time >= GetStuckTimeout();
}

bool JobActivityMonitor::IsStuckSince(int64_t time) const {
  AssertCoreLockHeld();
  return IsOverTime(CachedMonotonicSeconds(), time);
}

bool JobActivityMonitor::IsLongRunningSince(int64_t time) const {
  AssertCoreLockHeld();
  return CachedMonotonicSeconds() - time >= GetLongRunningThreshold();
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
  const auto found = stuckJobs_.find(job);
  if (found == stuckJobs_.end()) return;
  LogDebug(LogCategory::kFiles, "ActivityMonitor: Job is no longer stuck: p=%p", job);
  stuckJobs_.erase(found);
  stuckChanged_ = true;
}

bool JobActivityMonitor::HasStuckJobs() const {
  AssertCoreLockHeld();
  return IsStuckDetectionEnabled() && !stuckJobs_.empty();
}

bool JobActivityMonitor::TakeStuckJobsChanged() {
  AssertCoreLockHeld();
  return std::exchange(stuckChanged_, false);
}

std::vector<std::string> JobActivityMonitor::GetStuckJobs() const {
  AssertCoreLockHeld();
  std::vector<std::string> texts;
  if (!IsStuckDetectionEnabled()) return texts;
  for (const auto& [job, entry] : stuckJobs_) {
    if (JobActivityInfo::Exists(entry.activity)) {
      texts.push_back(JobActivityInfo::FormatWithActivity(entry.activity, entry.description));
    }
  }
  return texts;
}

void JobActivityMonitor::AddLongRunningJob(int32_t activity) {
  AssertCoreLockHeld();
  if (IsSlot(activity)) ++longRunning_[Index(activity)];
}

void JobActivityMonitor::RemoveLongRunningJob(int32_t activity) {
  AssertCoreLockHeld();
  if (IsSlot(activity)) --longRunning_[Index(activity)];
}

bool JobActivityMonitor::HasLongRunningJobs(int32_t activity) const {
  AssertCoreLockHeld();
  return IsSlot(activity) && longRunning_[Index(activity)] != 0;
}

// ---- Rates

int64_t JobActivityMonitor::NowMs() const {
  if (clock_ != nullptr) return clock_();
  return static_cast<int64_t>(GetMonotonicMicroseconds() / 1000);
}

void JobActivityMonitor::UpdateJobRates() {
  const int64_t nowMs = NowMs();
  if (rateReferenceMs_ == 0) {
    rateReferenceMs_ = nowMs;
    return;
  }
  const int64_t elapsedMs = nowMs - rateReferenceMs_;
  // A shorter interval is left to grow: the next call measures all of it.
  if (elapsedMs <= 1000) return;
  const double seconds = static_cast<double>(elapsedMs) / 1000.0;
  for (size_t i = 0; i < rates_.size(); ++i) {
    const uint64_t count = finished_[i].value.exchange(0, std::memory_order_relaxed);
    rates_[i].store(static_cast<int32_t>(static_cast<double>(count) / seconds),
                    std::memory_order_relaxed);
  }
  rateReferenceMs_ = nowMs;
}

int32_t JobActivityMonitor::GetJobsPerSecond(int32_t activity) const {
  return IsSlot(activity) ? rates_[Index(activity)].load(std::memory_order_relaxed) : 0;
}

// ---- Reports

bool JobActivityMonitor::IsRecent(int64_t time) const {
  return CachedMonotonicSeconds() - time < kRecentSeconds;
}

void JobActivityMonitor::Serialize(BaseJobActivityMonitorSerializer& serializer) {
  AssertCoreLockHeld();
  const int64_t now = CachedMonotonicSeconds();
  const bool detection = IsStuckDetectionEnabled();
  std::lock_guard<std::mutex> lock(mutex_);
  if (detection) {
    for (const auto& [job, entry] : stuckJobs_) {
      serializer.AddStuckJob(entry.activity, entry.since, entry.description);
      if (IsSlot(entry.activity)) recent_[Index(entry.activity)] = RecentJob{};
    }
  }
  for (const auto& [job, time] : activeJobs_) {
    // Reported, or about to be, as stuck.
    if (job->IsBusy() && detection && IsOverTime(now, time)) continue;
    serializer.AddActiveJob(job);
    if (IsSlot(job->GetActivity())) recent_[Index(job->GetActivity())] = RecentJob{};
  }
  for (int32_t activity = 0; activity < JobActivityInfo::kSlotCount; ++activity) {
    serializer.AddPending(activity, GetPendingCount(activity));
    RecentJob& recent = recent_[Index(activity)];
    // The slot keeps its time: a recent text is reported once.
    const std::string text = std::exchange(recent.description, std::string());
    if (!text.empty() && IsRecent(recent.time)) serializer.AddActivity(activity, text);
  }
}

BencEntity JobActivityMonitor::GetApiReport() {
  ApiJobActivityMonitorSerializer serializer;
  Serialize(serializer);
  return serializer.Build();
}
