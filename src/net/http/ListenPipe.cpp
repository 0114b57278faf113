#include "net/http/ListenPipe.h"

#include <algorithm>

#include "net/ConnectionPool.h"
#include "net/http/Server.h"

namespace HttpServer {

ListenPipe::ListenPipe(ConnectionPool* pool, const SockAddr& address, Server* server)
    : TcpListenSocketPipe(pool, address, true, false), server_(server) {}

void ListenPipe::OnAccept() {
  TcpListenSocketPipe::OnAccept();
  callers_.reset();
}

void ListenPipe::Rest() {
  MutableSocket().ClearPollState(Socket::kListening);
  GetPool()->SetDelayedFunction(this, [this] { MutableSocket().AddPollState(Socket::kListening); });
}

ListenPipe::~ListenPipe() {
  GetPool()->DropDelayedFunction(this);
}

int ListenPipe::AcceptsThisPass() {
  const uint16_t port = BoundAddress().GetPort();
  callers_ = SocketOwner::WaitingCallers::ReadIfUnanswered(port);
  // A read walks every connection of the machine, where taking a few and
  // asking for each is a hash look-up each: worth it only for a queue of
  // many while a party has lately been at its places.
  if (!callers_ && server_->CountsWaiting() &&
      SocketOwner::WaitingAt(MutableSocket().GetDescriptor()) >= kQueueWorthARead) {
    callers_ = SocketOwner::WaitingCallers::ReadAnswered(port);
  }
  if (!callers_) return kMaxAcceptsPerPass;
  // One the read missed (it came after) is taken and looked up alone.
  if (callers_->Count() == 0) return 1;
  const size_t takes = server_->TakesOf(*callers_);
  if (takes == 0) {
    // Every one waiting is of a party with no room: they wait in the
    // kernel's queue, and the listener looks again on the next 50-ms step
    // (a newcomer of another party is seen then), not on every pass while
    // the queue stays readable.
    Rest();
    return 0;
  }
  // Those the read found, so that none is held before its owner is known.
  if (server_->TakesThroughSurplus()) return static_cast<int>(takes);
  return static_cast<int>(std::min(takes, static_cast<size_t>(kMaxAcceptsPerPass)));
}

void ListenPipe::OnAcceptedPipe(TcpSocketPipe* pipe) {
  server_->OnAccepted(this, pipe, callers_ ? &*callers_ : nullptr);
}

}  // namespace HttpServer
