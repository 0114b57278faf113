#pragma once

#include "net/SyncDiscoveryStateListener.h"

class BencEntity;
struct TrackerAddress;

namespace Tracker {

// What a tracker's answers are given to: a folder's discovery registers one
// with the tracker controller. Core thread.
class IMessageListener {
 public:
  virtual ~IMessageListener() = default;
  // The tracker's errors by protocol, empty when none failed.
  virtual void OnTrackerError(const TrackerAddress& server,
                              const SyncDiscoveryStateListener::TrackerErrors& status) = 0;
  // A reply dictionary, whose "peers" list names the share's peers.
  virtual void OnTrackerMessage(const TrackerAddress& server, const BencEntity& reply) = 0;
};

}  // namespace Tracker
