#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

class TransferSettings;

// Limits how many disk operations may be in flight at once on each drive: a
// caller asks for a quota on a drive id with a callback, which runs as soon
// as one of the drive's slots is free (possibly at once), and gives the quota
// back when its operation has finished; the next waiter of that drive then
// gets it. The core manager makes one at start and holds it by shared
// pointer until shutdown, when no quota may be out any more.
//
// Threads: any, under mutex_. Callbacks never run under the mutex: a granted
// request's callback runs on the requesting thread before RequestQuota
// returns, a waiter's on the thread that releases the quota; they may request
// and release again.
class DiskLoadController {
 public:
  // One quota of a drive; -1 means none. It does not give itself back: its
  // holder calls ReleaseQuota once with its drive id.
  class DiskIOQuota {
   public:
    explicit DiskIOQuota(int64_t driveId) : driveId_(driveId) {}
    int64_t GetDriveId() const { return driveId_; }
    bool IsValid() const { return driveId_ != -1; }

   private:
    int64_t driveId_;
  };
  using Callback = std::function<void(DiskIOQuota)>;

  // The maximum per drive is disk_max_parallel_io, read once: later changes
  // of the setting do not reach the controller. A maximum of 0 would leave
  // every request waiting for ever and counts as 1.
  explicit DiskLoadController(const TransferSettings& settings);
  // Released idle, at shutdown: a quota still out or a request still waiting
  // is a fatal assertion.
  ~DiskLoadController();
  DiskLoadController(const DiskLoadController&) = delete;
  DiskLoadController& operator=(const DiskLoadController&) = delete;

  void RequestQuota(int64_t driveId, Callback callback);
  // Gives one quota of the drive back; the drive's oldest waiter receives it.
  // A release without a quota out is reported (non-fatal) and ignored.
  void ReleaseQuota(int64_t driveId);

  int32_t GetMaxParallel() const { return maximum_; }
  // True when no drive holds or waits for a quota.
  bool IsIdle() const;

 private:
  struct Drive {
    uint32_t holders = 0;
    std::deque<Callback> waiters;
  };

  mutable std::mutex mutex_;
  // Only drives with holders or waiters have an entry.
  std::map<int64_t, Drive> drives_;
  const int32_t maximum_;
};
