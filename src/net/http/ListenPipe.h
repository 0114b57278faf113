#pragma once

#include <vector>

#include "net/TcpListenSocketPipe.h"

namespace HttpServer {

class Server;

// The embedded HTTP server's listening socket: every accepted connection
// becomes an IncomingConnection of the server (behind an HTTPS-or-redirect
// pipe when HTTPS is forced). Threads: built on the core thread by
// Server::Bind, accepts on the service pool's network thread. The
// connections of one pass go to the server together, once all are taken.
class ListenPipe : public TcpListenSocketPipe {
 public:
  ListenPipe(ConnectionPool* pool, const SockAddr& address, Server* server);
  ~ListenPipe() override = default;

  void OnAccept() override;
  void OnAcceptedPipe(TcpSocketPipe* pipe) override;

 private:
  Server* server_;
  // Those taken in the current pass.
  std::vector<TcpSocketPipe*> accepted_;
};

}  // namespace HttpServer
