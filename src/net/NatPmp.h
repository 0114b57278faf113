#pragma once

#include <atomic>
#include <cstdint>

#include "net/util/SockAddr.h"

// NAT-PMP port mapping of the peer port on the gateway. This form maps
// nothing and is never active; each mapping call says so at debug level.
//
// Threads: MapPort and Stop on the core thread, Refresh on the service
// thread; the mapped ports are atomics any thread reads.
class NatPmp {
 public:
  // The process's mapper, made on first use.
  static NatPmp& Instance();

  virtual ~NatPmp() = default;

  // Maps port (0 removes the mapping) for local.
  virtual void MapPort(const SockAddr& local, uint16_t port);
  // Whether a mapping exchange with the gateway is under way.
  virtual bool IsActive() const { return false; }
  virtual void Refresh() {}
  virtual void Stop() {}

  // External ports mapped, 0 when none.
  std::atomic<uint16_t> mappedTcpPort{0};
  std::atomic<uint16_t> mappedUdpPort{0};
};
