#include "net/http/ListenPipe.h"

#include <utility>

#include "net/http/Server.h"

namespace HttpServer {

ListenPipe::ListenPipe(ConnectionPool* pool, const SockAddr& address, Server* server)
    : TcpListenSocketPipe(pool, address, true, false), server_(server) {}

void ListenPipe::OnAccept() {
  // Whose each connection is, is asked once all of the pass are taken: where
  // the kernel's tables must be read for it, one read serves them all.
  TcpListenSocketPipe::OnAccept();
  if (!accepted_.empty()) server_->OnAccepted(this, std::exchange(accepted_, {}));
}

void ListenPipe::OnAcceptedPipe(TcpSocketPipe* pipe) {
  accepted_.push_back(pipe);
}

}  // namespace HttpServer
