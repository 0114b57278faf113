#pragma once

#include <cstdint>

#include "net/ConnectionPool.h"

// The pool of the agent's local and background services (the HTTP server and
// its web UI sessions, port mapping, LAN discovery, trackers, the management
// console connection), whose network thread calls itself "scm". Its loop
// waits up to a second per pass and relies on wake-ups and socket readiness.
// Also the base of the TCP managers, which replace RunLoop.
//
// Threads: StartThreads, Stop and destruction on the creator's thread;
// Resume from any; the loop on the pool's network thread.
class ServiceConnectionManager : public ConnectionPool {
 public:
  static constexpr uint32_t kPassWaitMs = 1000;
  // The wait while a function waits for the 50-ms step.
  static constexpr uint32_t kDelayedStepWaitMs = 10;

  ServiceConnectionManager(const char* name, uint16_t number);
  ~ServiceConnectionManager() override = default;

  // Once: the network thread, with the network threads' affinity.
  void StartThreads();
  // Never overlaps a replacement of the network configuration.
  void Resume() override;
  // The thread's body: passes until the stopped flag is seen, with no drain.
  virtual void RunLoop();
  // One pass of the loop, its wait included.
  void RunServicePass(uint32_t waitMs = kPassWaitMs);
};

namespace Net {

// The process's service connection manager, or null while the network is
// down; set by the network start-up and cleared by its stop.
ServiceConnectionManager* GetServiceConnectionManager();
void SetServiceConnectionManager(ServiceConnectionManager* manager);

}  // namespace Net
