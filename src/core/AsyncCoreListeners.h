#pragma once

#include "api/SyncCoreListener.h"

// The asynchronous event queue: a core listener that copies core events for
// listeners on other threads. So far it only takes its place in the core
// listener list, under the name "AsyncCoreListeners", from its creation by the
// core manager's start until Stop.
//
// Threads: created and stopped by the core manager, under the CoreLock for
// the creation; Stop is called without it.
class AsyncCoreListeners final : public SyncCoreListener {
 public:
  AsyncCoreListeners();
  ~AsyncCoreListeners();
  AsyncCoreListeners(const AsyncCoreListeners&) = delete;
  AsyncCoreListeners& operator=(const AsyncCoreListeners&) = delete;

  // Leaves the core listener list; the caller must not hold the CoreLock
  // (reported otherwise).
  void Stop();
};
