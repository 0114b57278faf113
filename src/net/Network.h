#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/ConnectionPool.h"
#include "net/util/SockAddr.h"
#include "util/CoTask.h"
#include "util/CoUtil.h"

class DataPipe;
class TcpListenSocketPipe;
class TransferSettings;
class UDPSocketManager;

// A group of TCP socket managers: the TCP group (peer, tunnel and relay
// connections and the peer port's listeners, numbered from 0) and the HTTP
// group (HTTP client connections, numbered from 128). A group with an alias
// owns no managers and stands for the group at the end of its alias chain.
//
// Threads: resized, aliased and emptied by the network start-up and stop on
// the core thread (start-up's thread before it runs); read by the connection
// factory on the same thread.
struct ConnectionPoolGroup {
  explicit ConnectionPoolGroup(uint16_t base) : baseIndex(base) {}

  // The group whose managers this one uses.
  ConnectionPoolGroup& Resolve();
  // Exactly n managers (1 to 65534; fatal otherwise), the alias cleared:
  // surplus managers are shut down and deleted, missing ones made, started
  // and waited for in index order.
  void Resize(size_t n);
  // Shuts down and deletes the group's own managers and follows target.
  void AliasTo(ConnectionPoolGroup* target);
  // Shuts down and deletes every manager; the alias is cleared.
  void Destroy();

  std::vector<std::unique_ptr<ConnectionPool>> pools;
  ConnectionPoolGroup* alias = nullptr;
  const uint16_t baseIndex;
};

// The built-in relay server of the proxy role, as the network sees it: the
// maker of its relay and SOCKS listeners, stopped by the network shutdown.
// Core thread.
class RelayListenSource {
 public:
  virtual ~RelayListenSource() = default;
  // An unstarted listener (service connections, reused port) of the relay
  // port, or with socks of the SOCKS port, on pool at address.
  virtual TcpListenSocketPipe* MakeListener(ConnectionPool* pool, const SockAddr& address,
                                            bool socks) = 0;
  // Completes once the connections the server carries are gone (at once
  // unless the server says otherwise).
  virtual CoTask::BaseTask<std::suspend_always> Stop(CoUtil::Scheduler& scheduler);
  // True when Stop gave up waiting: what is left may still call the server,
  // which must then outlive it.
  virtual bool StopTimedOut() const { return false; }
  // Takes over an accepted uTP3 connection (a service connection, reported
  // connected). A server that relays none closes it.
  virtual void OnIncomingPipe(DataPipe* pipe);
};

// The network as a whole: the process-wide pools, the peer port's TCP
// listeners and the bandwidth quota thread, started and stopped with the
// agent's network session.
//
// Threads: Start, SetTcpListenPort, CloseListeners and DestroyPools on the
// core thread (Start on the thread that brings the network up, before the
// core thread runs it); the accessors and SocketErrorToString on any thread.
namespace Net {

// The program's own code for "the operation was refused by the network's
// own policy", carried where an error number is.
constexpr int32_t kPolicyRefusedError = 0x70000001;

constexpr uint16_t kTcpGroupBase = 0;
constexpr uint16_t kHttpGroupBase = 128;

// The text of a socket error number for logs and error reports: the agent's
// own words for the few numbers whose system texts mislead in a network
// report (EPERM, EFBIG, ECONNABORTED, ETIMEDOUT and kPolicyRefusedError),
// otherwise the system's text. The text lives in a buffer of the calling
// thread until its next call; null for 0. Any thread; never fails.
const char* SocketErrorToString(int32_t error);

// Brings the network up: SIGPIPE blocked for the caller and the threads it
// starts, the quota thread with the settings' limits, the UDP managers
// ("UDP4", and "UDP6" unless net.disable_incoming_ipv6), the first TCP
// manager ("tcp"), the HTTP group as an alias of the TCP group, the service
// manager ("scm"). Does nothing when the first TCP manager exists.
void Start();
// The UDP manager of a family; null when it does not exist.
UDPSocketManager* GetUdpManager(bool ipv6);
// No new incoming connection on either UDP manager.
void StopUdpListening();
bool IsStarted();
// The quota limits from max_ul_rate and max_dl_rate (KiB per second, 0
// unlimited) and rate_limit_local_peers.
void ApplyQuotaLimits();
// Creates, starts and publishes the service manager unless it exists.
void StartServiceConnectionManager();

// Listens on the peer port at the two addresses (their port is the
// candidate) and at the groups of net.tcp.multiport.bind, group i on TCP
// manager i; false when a group cannot listen, later groups untried. In the
// proxy role (a relay server exists) only the relay's listeners open, on
// TCP manager 0: the relay port's when bind_port is set, then the SOCKS
// port's at the same addresses when it is not 0.
bool SetTcpListenPort(const SockAddr& ipv4, const SockAddr& ipv6, TransferSettings& settings);
// Closes every TCP listener: the SOCKS and relay listeners, then the bind
// groups'; then stops and deletes the relay server.
CoTask::BaseTask<std::suspend_always> CloseListeners();
// Deletes the service manager, the UDP managers and every manager of both
// groups; their pipes must be gone.
void DestroyPools();

// The TCP group's (or the HTTP group's) manager at index; null when the
// group has none there.
ConnectionPool* GetTcpPool(size_t index);
ConnectionPool* GetHttpPool(size_t index);
// The number of managers GetHttpPool reaches. These three from any thread.
size_t GetHttpPoolCount();
ConnectionPoolGroup& TcpGroup();
ConnectionPoolGroup& HttpGroup();
// The relay server of the proxy role, or null.
RelayListenSource* GetRelayServer();
// Replaces the relay server (the previous one is deleted) with the SOCKS
// port it serves (0: none).
void SetRelayServer(std::unique_ptr<RelayListenSource> server, uint16_t socksPort);

// One group of bind addresses (each carries its port).
using BindGroup = std::vector<SockAddr>;
// The address of a family (SockAddr family codes) that a host text names:
// a literal of that family or the first address of that family of the
// interfaces it names; family none otherwise.
using HostResolver = SockAddr (*)(uint8_t family, const std::string& host);
// The groups of a net.tcp.multiport.bind text: groups cut at ";", entries
// at ","; an entry is host:port split at its last ":", trimmed, resolved
// for IPv4 and IPv6. A bad entry is logged and skipped; groups without an
// address are dropped.
std::vector<BindGroup> ParseBindGroups(const std::string& text, HostResolver resolve);

}  // namespace Net
