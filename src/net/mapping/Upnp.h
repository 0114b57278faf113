#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "net/util/SockAddr.h"

// UPnP port mapping of the peer port on the gateway. This form maps
// nothing: no request goes out, no operation is ever in progress, and a
// removal completes at once; each call says so at debug level. The torrent
// session drives it once a second and at shutdown.
//
// Threads: MapPort, CloseAndRemoveMappings and the count on the core thread;
// UpdateInServiceThread on the service thread; the mapped ports are atomics
// any thread reads.
class Upnp {
 public:
  // The process's mapper, made on first use.
  static Upnp& Instance();

  virtual ~Upnp() = default;

  // The local IPv4 address that mappings are made for.
  virtual SockAddr LocalMappingAddress();
  // Maps port (0 removes the mapping) for local; tcpOnly leaves UDP out.
  virtual void MapPort(const SockAddr& local, uint16_t port, bool tcpOnly);
  // UPnP operations in progress.
  virtual int32_t InProgress() const { return 0; }
  // Removes the mappings, then runs completion.
  virtual void CloseAndRemoveMappings(std::function<void()> completion);
  virtual void UpdateInServiceThread() {}
  virtual void CloseSockets() {}

  // External ports mapped, 0 when none.
  std::atomic<uint16_t> mappedTcpPort{0};
  std::atomic<uint16_t> mappedUdpPort{0};
};
