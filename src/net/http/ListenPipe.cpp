#include "net/http/ListenPipe.h"

#include "net/http/Server.h"

namespace HttpServer {

ListenPipe::ListenPipe(ConnectionPool* pool, const SockAddr& address, Server* server)
    : TcpListenSocketPipe(pool, address, true, false), server_(server) {}

void ListenPipe::OnAcceptedPipe(TcpSocketPipe* pipe) {
  server_->OnAccepted(this, pipe);
}

}  // namespace HttpServer
