#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fs/Worker.h"
#include "fs/jobs-monitor/JobActivityInfo.h"
#include "util/BencEntity.h"

class BaseJobActivityMonitorSerializer;
class TransferSettings;

// What the jobs of the agent are doing: per activity the jobs queued,
// running and finished, the running jobs that are monitored with the time of
// their start or last progress, the jobs that made no progress for the stuck
// time-out ("stuck"), the description of the last finished job of each
// activity, and finished jobs per second. The core manager owns the global
// monitor and each transfer one of its own, by shared pointer; jobs refer to
// theirs weakly (Worker::Job) and report nothing once it is gone.
//
// Running jobs are monitored one by one only while somebody watches (a
// console session), monitoring is forced, or the job forces it; otherwise a
// job costs one or two atomic additions.
//
// Threads: the counters, the time-out, the switches and the rates are
// atomics, read and changed from any thread. The active-job map, the recent
// slots and watcher count changes are guarded by mutex_, which Serialize
// holds for its whole walk. The stuck-job map, its changed flag and the
// long-running counts belong to the core thread (callers hold the core
// lock). Times are core seconds (CachedMonotonicSeconds).
class JobActivityMonitor {
 public:
  // The time source of UpdateJobRates: monotonic milliseconds.
  using MillisecondsClock = int64_t (*)();

  // clock null: the system's monotonic clock.
  JobActivityMonitor(int32_t stuckTimeout, bool forceMonitoring, MillisecondsClock clock = nullptr);
  JobActivityMonitor(const JobActivityMonitor&) = delete;
  JobActivityMonitor& operator=(const JobActivityMonitor&) = delete;

  // A monitor from its owner's settings: detect_stuck_jobs_timeout and
  // force_monitoring_active_jobs.
  static std::shared_ptr<JobActivityMonitor> Create(const TransferSettings& settings);

  // Seconds without progress after which a busy job is stuck; the
  // long-running threshold becomes the smaller of it and 5.
  void SetStuckTimeout(int32_t seconds);
  int32_t GetStuckTimeout() const { return stuckTimeout_.load(std::memory_order_relaxed); }
  int32_t GetLongRunningThreshold() const {
    return longRunningThreshold_.load(std::memory_order_relaxed);
  }
  // Whether details of active jobs are collected even while nobody watches.
  bool IsMonitoringForced() const { return forceMonitoring_; }
  // Off for a folder in cloud storage, whose slow requests are no fault.
  void SetStuckDetectionEnabled(bool enabled) {
    stuckDetectionEnabled_.store(enabled, std::memory_order_relaxed);
  }
  bool IsStuckDetectionEnabled() const {
    return stuckDetectionEnabled_.load(std::memory_order_relaxed);
  }

  // ---- A job's life: any thread, for a job with an activity.
  // Queued: one more pending.
  void OnJobQueued(const Worker::Job& job);
  // Began to run: one less pending; monitored from now when HasActivity.
  void OnJobStarted(const Worker::Job& job);
  // Enters the job with its time when HasActivity holds and it is not in the
  // map yet, and counts it active.
  void AddActiveJob(const Worker::Job& job, int64_t time);
  // The job's time of last progress; enters and counts it when absent.
  void UpdateActiveJob(const Worker::Job& job, int64_t time);
  // Leaves the map. The last one of its activity leaves its description as
  // the activity's recent text while somebody watches.
  void RemoveActiveJob(const Worker::Job& job);
  // Its activity ended: one more finished; leaves the map.
  void OnJobFinished(const Worker::Job& job);
  int64_t GetPendingCount(int32_t activity) const { return Read(pending_, activity); }
  int64_t GetActiveCount(int32_t activity) const { return Read(active_, activity); }
  int64_t GetFinishedCount(int32_t activity) const { return Read(finished_, activity); }

  // ---- Watching: any thread.
  void AddWatcher();
  // The last watcher gone (monitoring not forced) empties the recent slots.
  void RemoveWatcher();
  // Whether the monitor collects details: for the given job (it may force
  // monitoring of itself), or, with none, at all.
  bool HasActivity(const Worker::Job* job = nullptr) const;

  // ---- Stuck and long-running jobs: core thread.
  bool IsStuckSince(int64_t time) const;
  bool IsLongRunningSince(int64_t time) const;
  // The job made no progress since the given time. The job's address is its
  // identity; its name and description are read now. A job already marked
  // stays as it was.
  void MarkStuck(const Worker::Job* job, int64_t since);
  // The address is only a key: the job may be gone.
  void UnmarkStuck(const Worker::Job* job);
  bool HasStuckJobs() const;
  // Whether the stuck-job map changed since the last call; clears the flag.
  bool TakeStuckJobsChanged();
  // "<activity description>: <job description>" for every stuck job, in
  // address order; empty while stuck detection is off.
  std::vector<std::string> GetStuckJobs() const;
  void AddLongRunningJob(int32_t activity);
  void RemoveLongRunningJob(int32_t activity);
  bool HasLongRunningJobs(int32_t activity) const;

  // ---- Rates: the files controller, once a second.
  // Finished jobs per second of each activity since the previous
  // computation, once more than a second has passed since it.
  void UpdateJobRates();
  int32_t GetJobsPerSecond(int32_t activity) const;

  // ---- Reports: core thread.
  // Stuck jobs, then active jobs, then per activity its pending count and
  // recent text (each recent text is reported once, and only when no job of
  // its activity was).
  void Serialize(BaseJobActivityMonitorSerializer& serializer);
  // The local API's report (ApiJobActivityMonitorSerializer).
  BencEntity GetApiReport();
  // A recent text of that time is still worth showing.
  bool IsRecent(int64_t time) const;

 private:
  // Each counter on a cache line of its own: threads counting different
  // activities do not share lines.
  template <class T>
  struct alignas(64) PaddedCounter {
    std::atomic<T> value{0};
  };
  template <class T>
  using Counters = std::array<PaddedCounter<T>, JobActivityInfo::kSlotCount>;

  struct StuckJob {
    int32_t activity = 0;
    int64_t since = 0;
    std::string description;
  };
  struct RecentJob {
    int64_t time = 0;
    std::string description;
  };

  template <class T>
  static int64_t Read(const Counters<T>& counters, int32_t activity) {
    if (!IsSlot(activity)) return 0;
    return static_cast<int64_t>(counters[Index(activity)].value.load(std::memory_order_relaxed));
  }
  static bool IsSlot(int32_t activity) {
    return activity >= 0 && activity < JobActivityInfo::kSlotCount;
  }
  static size_t Index(int32_t activity) { return static_cast<size_t>(activity); }
  bool IsOverTime(int64_t now, int64_t time) const;
  int64_t NowMs() const;

  std::mutex mutex_;
  Counters<int64_t> pending_{};
  Counters<int64_t> active_{};
  std::map<const Worker::Job*, int64_t> activeJobs_;
  std::array<RecentJob, JobActivityInfo::kSlotCount> recent_{};
  bool stuckChanged_ = false;
  std::map<const Worker::Job*, StuckJob> stuckJobs_;
  const bool forceMonitoring_;
  std::atomic<int32_t> watchers_{0};
  std::atomic<int32_t> stuckTimeout_{0};
  std::atomic<int32_t> longRunningThreshold_{0};
  int64_t rateReferenceMs_ = 0;
  Counters<uint64_t> finished_{};
  std::array<std::atomic<int32_t>, JobActivityInfo::kSlotCount> rates_{};
  std::array<int32_t, JobActivityInfo::kSlotCount> longRunning_{};
  std::atomic<bool> stuckDetectionEnabled_{true};
  const MillisecondsClock clock_;
};
