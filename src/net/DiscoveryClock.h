#pragma once

#include <cstdint>

// The discovery clock: one process-wide count of monotonic seconds that every
// discovery time stamp and retry interval reads, copied from the core's time
// snapshot once a second (Snapshot, from the folder discoveries' tick), or
// set by tests.
//
// Set on the core thread; read on the core thread.
class DiscoveryClock {
 public:
  static int64_t Get();
  static void Set(int64_t seconds);
  // The core's current monotonic seconds.
  static void Snapshot();
};
