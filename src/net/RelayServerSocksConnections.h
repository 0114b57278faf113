#pragma once

#include <atomic>
#include <cstdint>
#include <deque>

#include "net/RelayServer.h"
#include "net/RelayServerLocalSubnet.h"
#include "util/CoTask.h"
#include "util/CoUtil.h"

namespace RelayServer {

class PendingSocksConnection;
class SocksConnection;

// The console's tunnels inside the server. current is the tunnel handed to
// the agent's own console client; validated, once the client said it uses
// that connection, is current again, and its remote address is the only
// source other users' tunnels may come from. The tunnels belong to their
// chains: the registry keeps plain pointers and drops them when a tunnel
// ends.
//
// Threads: the network thread of the server's pool, but outstanding, which
// the core thread's stop polls.
class Server::SocksConnections {
 public:
  SocksConnections() = default;
  SocksConnections(const SocksConnections&) = delete;
  SocksConnections& operator=(const SocksConnections&) = delete;

  // The front ready tunnel from source's IP address (ready tunnels from other
  // addresses are closed on the way), when location allows it; null when
  // none. The caller sends the second reply and becomes its user.
  SocksConnection* TakeTunnel(const SockAddr& source, McExpectedLocation location);
  // From handshaking to ready; fatal when it was not handshaking.
  void MarkReady(SocksConnection* tunnel);
  // True when tunnel was in queue (and is no longer).
  static bool Remove(std::deque<SocksConnection*>& queue, SocksConnection* tunnel);
  // A pending connection for a console-client pipe, already queued.
  PendingSocksConnection* CreatePendingConnection(ConnectionPool* pool, const SockAddr& reply,
                                                  McExpectedLocation location);
  void RemovePending(PendingSocksConnection* connection);
  // Core thread: closes every tunnel and pending connection on pool's
  // thread and completes once each has ended, or after deadline seconds of
  // the monotonic clock (then false is left in *complete).
  CoTask::BaseTask<std::suspend_always> Clear(ConnectionPool* pool, CoUtil::Scheduler& scheduler,
                                              int64_t deadline, bool* complete);

  SocksConnection* current = nullptr;
  SocksConnection* validated = nullptr;
  std::deque<SocksConnection*> handshaking;
  std::deque<SocksConnection*> ready;
  std::deque<PendingSocksConnection*> pending;
  std::atomic<int64_t> outstanding{0};

 private:
  void CloseAll();
};

}  // namespace RelayServer
