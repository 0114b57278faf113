#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "net/util/SockAddr.h"

// The torrent engine's network session. So far its start as the core
// manager's start calls it (the settings store is saved; the network itself,
// with its UDP managers, connection pools and bandwidth quota thread, is not
// built yet), and what the settings store sets and asks of it: the
// port-mapping options, the listen address that the settings ask for and the
// one the session listens on.
//
// Threads: Start on the main thread under the CoreLock, once per core start;
// the rest any thread, the listen record under a mutex of its own.
class TorrentSession {
 public:
  static void Start();

  // The switches the session reads when it starts or restarts port mapping.
  struct PortMappingOptions {
    std::atomic<bool> mappingEnabled{true};
    std::atomic<bool> tcpOnly{false};
  };

  // The process-wide options, made on first use.
  static PortMappingOptions& GetPortMappingOptions();

  // The any-address of the preferred family (IPv4) when bind_interface is
  // empty, else the bind address of the network configuration.
  static SockAddr GetWantedListenAddress();
  // The session listens, and the wanted address (its port aside) or
  // bind_port differs from the address and bind_port it listens under.
  static bool IsListenAddressChanged();
  // Recorded by the session's listening when it binds: the address and the
  // bind_port value it listens under. The empty address: it does not listen.
  static void SetListenAddress(const SockAddr& address, int32_t bindPort);
};
