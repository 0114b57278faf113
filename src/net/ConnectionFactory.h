#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/PeerID.h"
#include "net/EncryptHandler.h"
#include "net/Transport.h"
#include "net/util/ConfigAddress.h"
#include "net/util/SockAddr.h"
#include "util/QuotaBucket.h"

class ConnectionPool;
class DataPipe;
class InProcPool;
class RunContext;
class UDPSocketManager;

// Turns the description of an outgoing connection into the bottom of a pipe
// chain (a transport pipe with an encryption pipe above it), and holds the
// process-wide in-process pool and the pause of every pool before a network
// reload or shutdown.
//
// Threads: the core thread (the in-process pool is created, used and
// destroyed there); the pipes then run on their pools' threads.
class ConnectionFactory {
 public:
  // One outgoing connection to open; a plain value owned by its caller.
  class Request {
   public:
    Request(std::shared_ptr<RunContext> runContext, Quota::Bucket* upload, Quota::Bucket* download);

    // TCP, the uTP transports and INPROC, which needs own.
    Request& SetTarget(const ConfigAddress& address, TRANSPORT transport, const PeerID* own);
    // PROXY and PROXY_UTP3.
    Request& SetRelayTarget(const ConfigAddress& relay, TRANSPORT transport, const PeerID& target);

    std::shared_ptr<RunContext> runContext;
    ConfigAddress relayAddress;
    ConfigAddress remoteAddress;
    TRANSPORT transport = TRANSPORT::UNKNOWN;
    // Null for a connection that is not encrypted; Open takes it.
    std::unique_ptr<EncryptHandler> encryptHandler;
    const PeerID* ownPeer = nullptr;
    PeerID targetPeer;
    uint16_t tcpPoolIndex = 0;
    bool local = false;
    // Set: TCP and the uTP transports open their socket on this pool.
    ConnectionPool* pool = nullptr;
    Quota::Links links;
  };

  // The top of a new, unstarted two-pipe chain owned by the caller, or null
  // when no connection can be made.
  static DataPipe* Open(Request& request);
  // The pool on which a socket for transport and address lives, or null.
  static ConnectionPool* GetPool(const SockAddr& address, TRANSPORT transport);
  // Made on first use while the network runs; null while it is stopped.
  static InProcPool* GetInProcPool();
  static void DestroyInProcPool();
  // Every pool that exists, in the network's order: the UDP managers, the
  // service manager, the in-process pool, the TCP managers, the HTTP group's
  // own managers.
  static std::vector<ConnectionPool*> AllPools();
  // Pauses every pool; true when all are empty, else false after 1 ms.
  static bool PauseAllPools();

  // The network's start-up and stop say whether it runs.
  static void SetNetworkStarted(bool started);
  static bool IsNetworkStarted();
  // The network start-up's TCP managers, in their order (empty once it has
  // stopped): TCP connections open on the one at the request's index.
  static void SetTcpPools(std::vector<ConnectionPool*> pools);
  // The network start-up's UDP managers (null: none): the uTP transports
  // open on the one of the remote address's family.
  static void SetUdpPools(UDPSocketManager* udp4, UDPSocketManager* udp6);

 private:
  static DataPipe* OpenDirect(Request& request);
  // A virtual socket through the relay link over link (TCP or uTP3).
  static DataPipe* OpenRelayed(Request& request, TRANSPORT link);
  static ConnectionPool* GetTcpPool(uint16_t index);
  static UDPSocketManager* GetUdpPool(const SockAddr& address);
  static DataPipe* Wrap(DataPipe* transport, Request& request);
};
