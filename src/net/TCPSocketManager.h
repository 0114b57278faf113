#pragma once

#include <cstdint>

#include "net/ServiceConnectionManager.h"

// The pool whose network thread runs the peer TCP connections and the peer
// port's listeners. The network start-up numbers the managers (the TCP group
// from 0, the HTTP group from 128), starts them and stops them; a manager's
// number is part of its thread's name ("tcp" for 0, "tcp%d" otherwise).
//
// Threads: construction, StartThreads, Stop and destruction on the network
// start-up's thread; the loop and everything it touches (poll, pipes, the
// staging of core-thread writes, timers) on the manager's network thread.
class TCPSocketManager : public ServiceConnectionManager {
 public:
  static constexpr uint32_t kIdleWaitMs = 1000;
  static constexpr uint32_t kQuotaWaitMs = 10;

  explicit TCPSocketManager(uint16_t number);
  ~TCPSocketManager() override = default;

  // The thread name of a manager number. The text is made once per number
  // and never freed, so that a named thread never outlives its name. Any
  // thread.
  static const char* ThreadName(uint16_t number);

  // The thread's body: passes until the pool is stopped.
  void RunLoop() override;
  // One pass, its wait included; answers whether it wrote core-thread data.
  bool RunTcpPass(bool lastPassWrote);
  // The pass's poll time-out: none while written data still waits and the
  // last pass made progress, a short one while quota-limited pipes need
  // their 50-ms flush, else a second.
  uint32_t PassWaitMs(bool lastPassWrote);
};
