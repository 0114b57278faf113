#pragma once

#include <cstdint>
#include <map>

#include "core/ErrorInfo.h"

struct TrackerAddress;

// What a folder's discovery tells the folder's state about its trackers. The
// discovery holds the listener by weak reference, given by the transfer, and
// calls it on the core thread only while the reference locks.
class SyncDiscoveryStateListener {
 public:
  // A tracker's errors by protocol number.
  using TrackerErrors = std::map<int32_t, ErrorInfo>;

  virtual ~SyncDiscoveryStateListener() = default;

  // The discovery stops using trackers (it is destroyed, or the folder no
  // longer uses trackers): tracker errors that no longer hold go.
  virtual void ClearTrackerErrors() = 0;
  // What a tracker answered: its errors by protocol, empty when none failed.
  virtual void OnTrackerStatus(const TrackerAddress& tracker, const TrackerErrors& errors) = 0;
  // A tracker's reply listed count peers.
  virtual void OnTrackerPeers(const TrackerAddress& tracker, uint64_t count) = 0;
};
