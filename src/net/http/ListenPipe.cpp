#include "net/http/ListenPipe.h"

#include <algorithm>

#include "net/http/Server.h"

namespace HttpServer {

ListenPipe::ListenPipe(ConnectionPool* pool, const SockAddr& address, Server* server)
    : TcpListenSocketPipe(pool, address, true, false), server_(server) {}

void ListenPipe::OnAccept() {
  TcpListenSocketPipe::OnAccept();
  callers_.reset();
}

int ListenPipe::AcceptsThisPass() {
  callers_ = SocketOwner::WaitingCallers::ReadIfUnanswered(BoundAddress().GetPort());
  if (!callers_) return kMaxAcceptsPerPass;
  // Those the read found, so that none is held before its owner is known;
  // at least one, which is looked up alone if the read missed it.
  return static_cast<int>(
      std::clamp<size_t>(callers_->Count(), 1, static_cast<size_t>(kMaxAcceptsPerPass)));
}

void ListenPipe::OnAcceptedPipe(TcpSocketPipe* pipe) {
  server_->OnAccepted(this, pipe, callers_ ? &*callers_ : nullptr);
}

}  // namespace HttpServer
