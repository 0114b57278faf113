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

class TransferSettings;

// Spots stuck jobs: jobs that made no progress for the stuck time-out. The
// core manager owns the global monitor and each transfer one of its own, by
// shared pointer; jobs refer to their monitor weakly (Worker::Job).
//
// It also counts, per activity, the jobs pending, active and finished, and
// lists the active jobs tracked one by one with their start times.
//
// Threads: the stuck-job list and its changed flag belong to the core thread
// (callers hold the core lock); the time-out and the counters are read and
// set from any thread (atomics), the list of active jobs under
// activeMutex_.
class JobActivityMonitor {
 public:
  JobActivityMonitor(int32_t stuckTimeout, bool forceMonitoring);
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

  // The job has made no progress since the given core second. The job's
  // address is its identity; its name and description are read now. A job
  // already marked stays as it was.
  void MarkStuck(const Worker::Job* job, int64_t since);
  void UnmarkStuck(const Worker::Job* job);

  // A job was queued: one more pending under its activity.
  void AddPending(const Worker::Job& job);
  // A job began to run: one less pending; a job tracked one by one (or any
  // job while monitoring is forced) enters the active list, once, with the
  // core's current second, and counts active.
  void OnJobStarted(const Worker::Job& job);
  // A job's activity ended: one more finished; it leaves the active list.
  void OnJobFinished(const Worker::Job& job);
  int64_t GetPendingCount(int32_t activity) const { return Counter(pending_, activity); }
  int64_t GetActiveCount(int32_t activity) const { return Counter(active_, activity); }
  int64_t GetFinishedCount(int32_t activity) const { return Counter(finished_, activity); }

  // Whether the stuck-job list changed since the last call; clears the flag.
  bool TakeStuckJobsChanged();
  // "<activity description>: <job description>" for every stuck job.
  std::vector<std::string> GetStuckJobs() const;

 private:
  struct StuckJob {
    int32_t activity = 0;
    int64_t since = 0;
    std::string description;
  };

  using Counters = std::array<std::atomic<int64_t>, JobActivityInfo::kSlotCount>;
  static int64_t Counter(const Counters& counters, int32_t activity);
  // The counter slot of a job's activity; null for one the table lacks.
  static std::atomic<int64_t>* Slot(Counters& counters, int32_t activity);

  const bool forceMonitoring_;
  Counters pending_{};
  Counters active_{};
  Counters finished_{};
  std::mutex activeMutex_;
  std::map<const Worker::Job*, int64_t> activeJobs_;
  std::atomic<int32_t> stuckTimeout_{0};
  std::atomic<int32_t> longRunningThreshold_{0};
  bool stuckChanged_ = false;
  std::map<const Worker::Job*, StuckJob> stuckJobs_;
};
