/*
 * Chooses the pool and the pipe type for an outgoing connection by its transport, then puts an
 * encryption pipe on top. Open sends the relayed transports to the relay connections and the rest
 * to OpenDirect; both paths end in Wrap, the one place that takes the request's encrypt handler.
 * The pools come from file-level state: the setters store the TCP and UDP managers, and the
 * in-process pool is made on first use while networkStarted is set. AllPools gathers the same
 * state for PauseAllPools, which a caller repeats until it returns true.
 */
#include "net/ConnectionFactory.h"

#include <time.h>

#include <atomic>
#include <cerrno>
#include <utility>
#include <vector>

#include "logging/Log.h"
#include "net/EncryptHandlerPipe.h"
#include "net/InProcPipe.h"
#include "net/InProcPool.h"
#include "net/Network.h"
#include "net/RelayConnections.h"
#include "net/ServiceConnectionManager.h"
#include "net/TcpSocketPipe.h"
#include "net/UDPSocketManager.h"

namespace {

std::atomic<bool> networkStarted{false};
std::unique_ptr<InProcPool> inProcPool;
std::vector<ConnectionPool*> tcpPools;
std::atomic<UDPSocketManager*> udpPools[2] = {nullptr, nullptr};

bool IsUtpTransport(TRANSPORT transport) {
  return transport == TRANSPORT::uTP || transport == TRANSPORT::uTP2 ||
         transport == TRANSPORT::uTP3;
}

// An address nobody resolved: no family, or an any-address.
bool IsUnresolved(const SockAddr& address) {
  return address.GetFamily() == SockAddr::kFamilyNone || address == SockAddr::Any(false) ||
         address == SockAddr::Any(true);
}

// nanosleep writes the time still left into rest, so a sleep cut short by a signal goes on with
// the remainder instead of starting over.
void SleepOneMillisecond() {
  timespec rest{0, 1000000};
  while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
  }
}

}  // namespace

ConnectionFactory::Request::Request(std::shared_ptr<RunContext> context, Quota::Bucket* upload,
                                    Quota::Bucket* download)
    : runContext(std::move(context)), links{upload, download} {}

ConnectionFactory::Request& ConnectionFactory::Request::SetTarget(const ConfigAddress& address,
                                                                  TRANSPORT kind,
                                                                  const PeerID* own) {
  remoteAddress = address;
  transport = kind;
  // Only the pointer is kept, so the ID behind it must stay alive until Open has returned.
  ownPeer = own;
  return *this;
}

ConnectionFactory::Request& ConnectionFactory::Request::SetRelayTarget(const ConfigAddress& relay,
                                                                       TRANSPORT kind,
                                                                       const PeerID& target) {
  relayAddress = relay;
  transport = kind;
  targetPeer = target;
  return *this;
}

DataPipe* ConnectionFactory::Open(Request& request) {
  switch (request.transport) {
    case TRANSPORT::PROXY:
      return OpenRelayed(request, TRANSPORT::TCP);
    case TRANSPORT::PROXY_UTP3:
      if (IsUnresolved(request.relayAddress.GetSockAddr())) {
        LogDebug(LogCategory::kNetwork | LogCategory::kDetail29,
                 "UDP relay to unresolved address is not implemented");
        return nullptr;
      }
      return OpenRelayed(request, TRANSPORT::uTP3);
    default:
      // UNKNOWN also lands here; it matches no branch of OpenDirect and so gives null.
      return OpenDirect(request);
  }
}

DataPipe* ConnectionFactory::OpenRelayed(Request& request, TRANSPORT link) {
  DataPipe* socket =
      Relay::Connections::Instance().Connect(request.relayAddress, link, request.targetPeer);
  // The encrypt handler is still in the request after this failure, since only Wrap moves it out.
  if (socket == nullptr) return nullptr;
  return Wrap(socket, request);
}

DataPipe* ConnectionFactory::OpenDirect(Request& request) {
  DataPipe* pipe = nullptr;
  if (IsUtpTransport(request.transport)) {
    const SockAddr& remote = request.remoteAddress.GetSockAddr();
    if (IsUnresolved(remote)) return nullptr;
    // A pool set by the caller must be a UDP manager here: for another kind the cast gives null,
    // no socket is made and Open returns null.
    UDPSocketManager* pool = request.pool != nullptr
                                 ? dynamic_cast<UDPSocketManager*>(request.pool)
                                 : GetUdpPool(remote);
    if (pool != nullptr) {
      pipe = pool->CreateSocketPipe(request.transport, remote, request.links, request.local);
    }
  } else if (request.transport == TRANSPORT::TCP) {
    // A host name is resolved by the pipe when it starts.
    ConnectionPool* pool =
        request.pool != nullptr ? request.pool : GetTcpPool(request.tcpPoolIndex);
    if (pool != nullptr) {
      pipe = MakeTcpSocketPipe(pool, request.remoteAddress, request.links, request.local);
    }
  } else if (request.transport == TRANSPORT::INPROC) {
    const SockAddr& remote = request.remoteAddress.GetSockAddr();
    // The in-process connect needs a concrete remote address, and it dereferences ownPeer, so a
    // request without one ends here.
    if (IsUnresolved(remote) || request.ownPeer == nullptr) return nullptr;
    InProcPool* pool = GetInProcPool();
    if (pool != nullptr) pipe = pool->Connect(request.runContext, *request.ownPeer, remote);
  }
  if (pipe == nullptr) return nullptr;
  // States are ordered, and those above kReady are past use. Such a pipe has no encryption pipe
  // above it yet, so it is deleted here directly and the request keeps its handler.
  if (pipe->GetState() > DataPipe::kReady) {
    pipe->DeletePipePtr();
    return nullptr;
  }
  return Wrap(pipe, request);
}

DataPipe* ConnectionFactory::Wrap(DataPipe* transport, Request& request) {
  // Must be read before the move below, which leaves the request's handler null and would make an
  // encrypted connection look like a bypassed one.
  const bool bypass = request.encryptHandler == nullptr;
  auto* encryption = new EncryptHandlerPipe(transport->GetPool(), request.runContext,
                                            std::move(request.encryptHandler));
  encryption->BindWithNext(transport);
  if (bypass) encryption->SetBypass();
  return encryption;
}

// PROXY answers with the TCP pool at index 0, whatever index a request carries; PROXY_UTP3 and
// UNKNOWN have no pool here and give null.
ConnectionPool* ConnectionFactory::GetPool(const SockAddr& address, TRANSPORT transport) {
  if (IsUtpTransport(transport)) return GetUdpPool(address);
  if (transport == TRANSPORT::INPROC) return GetInProcPool();
  if (transport == TRANSPORT::TCP || transport == TRANSPORT::PROXY) return GetTcpPool(0);
  return nullptr;
}

ConnectionPool* ConnectionFactory::GetTcpPool(uint16_t index) {
  // With two managers stored, index 2 gives null; once the list is empty, so does index 0.
  return index < tcpPools.size() ? tcpPools[index] : nullptr;
}

void ConnectionFactory::SetTcpPools(std::vector<ConnectionPool*> pools) {
  tcpPools = std::move(pools);
}

UDPSocketManager* ConnectionFactory::GetUdpPool(const SockAddr& address) {
  // An IPv4 address mapped into IPv6 goes to slot 0, the IPv4 manager, as does an address without
  // a family.
  const bool ipv6 = address.GetFamily() == SockAddr::kFamilyIPv6 && !address.IsV4Mapped();
  return udpPools[ipv6 ? 1 : 0].load();
}

void ConnectionFactory::SetUdpPools(UDPSocketManager* udp4, UDPSocketManager* udp6) {
  udpPools[0].store(udp4);
  udpPools[1].store(udp6);
}

InProcPool* ConnectionFactory::GetInProcPool() {
  if (inProcPool == nullptr && networkStarted.load()) inProcPool = std::make_unique<InProcPool>();
  // After the network has stopped, a pool made earlier may still exist until DestroyInProcPool,
  // but it is no longer handed out for new connections.
  return networkStarted.load() ? inProcPool.get() : nullptr;
}

void ConnectionFactory::DestroyInProcPool() {
  inProcPool.reset();
}

std::vector<ConnectionPool*> ConnectionFactory::AllPools() {
  std::vector<ConnectionPool*> pools;
  for (const std::atomic<UDPSocketManager*>& udp : udpPools) {
    if (UDPSocketManager* manager = udp.load(); manager != nullptr) pools.push_back(manager);
  }
  if (ServiceConnectionManager* manager = Net::GetServiceConnectionManager(); manager != nullptr) {
    pools.push_back(manager);
  }
  // Reads the pointer itself: GetInProcPool would create a missing pool, and would hide an
  // existing one once the network has stopped.
  if (inProcPool != nullptr) pools.push_back(inProcPool.get());
  pools.insert(pools.end(), tcpPools.begin(), tcpPools.end());
  // The HTTP group's own managers, when it has any.
  if (ConnectionPoolGroup& http = Net::HttpGroup(); http.alias == nullptr) {
    for (const std::unique_ptr<ConnectionPool>& pool : http.pools) pools.push_back(pool.get());
  }
  return pools;
}

bool ConnectionFactory::PauseAllPools() {
  const std::vector<ConnectionPool*> pools = AllPools();
  // All pools are paused before the first is asked, so they wind down side by side. In the base
  // pool, Pause and IsEmpty both post to the same queue, so the answer comes after the waiting
  // chains have been closed.
  for (ConnectionPool* pool : pools) pool->Pause();
  for (ConnectionPool* pool : pools) {
    if (!pool->IsEmpty()) {
      // The first pool that still has pipes ends the round; the short rest keeps a caller that
      // repeats the call from spinning.
      SleepOneMillisecond();
      return false;
    }
  }
  return true;
}

void ConnectionFactory::SetNetworkStarted(bool started) {
  networkStarted.store(started);
}

bool ConnectionFactory::IsNetworkStarted() {
  return networkStarted.load();
}
