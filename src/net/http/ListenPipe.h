#pragma once

#include "net/TcpListenSocketPipe.h"

namespace HttpServer {

class Server;

// The embedded HTTP server's listening socket: every accepted connection
// becomes an IncomingConnection of the server (behind an HTTPS-or-redirect
// pipe when HTTPS is forced). Threads: built on the core thread by
// Server::Bind, accepts on the service pool's network thread.
class ListenPipe : public TcpListenSocketPipe {
 public:
  ListenPipe(ConnectionPool* pool, const SockAddr& address, Server* server);
  ~ListenPipe() override = default;

  void OnAcceptedPipe(TcpSocketPipe* pipe) override;

 private:
  Server* server_;
};

}  // namespace HttpServer
