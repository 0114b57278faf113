#pragma once

#include <optional>

#include "net/TcpListenSocketPipe.h"
#include "net/util/SocketOwner.h"

namespace HttpServer {

class Server;

// The embedded HTTP server's listening socket: every accepted connection
// becomes an IncomingConnection of the server (behind an HTTPS-or-redirect
// pipe when HTTPS is forced). Threads: built on the core thread by
// Server::Bind, accepts on the service pool's network thread. Where the
// kernel does not answer whose a caller is, each pass reads its tables
// once and takes only the connections the read found waiting, each found
// in it (SocketOwner::WaitingCallers), and of a party at its bound no more
// than the server has room for; where it answers, each pass reads its
// socket diagnostics the same way while a party has lately been at its
// places (Server::CountsWaiting) and many wait, else asks for each
// connection taken.
class ListenPipe : public TcpListenSocketPipe {
 public:
  ListenPipe(ConnectionPool* pool, const SockAddr& address, Server* server);
  ~ListenPipe() override;

  void OnAccept() override;
  int AcceptsThisPass() override;
  void OnAcceptedPipe(TcpSocketPipe* pipe) override;

 private:
  // Connections waiting at the listener from which, where the kernel
  // answers for each, a pass reads whose they are before it takes any.
  static constexpr size_t kQueueWorthARead = 16;

  // Takes nothing until the pool's next 50-ms step.
  void Rest();

  Server* server_;
  // The current pass's read, where one is needed.
  std::optional<SocketOwner::WaitingCallers> callers_;
};

}  // namespace HttpServer
