/*
 * Keeps the tunnels in deques that only the network thread touches, so none of them has a lock. A
 * tunnel moves from handshaking to ready and leaves from the front when a user with the right
 * address takes it. The counter outstanding is what crosses threads: each pending connection holds
 * one and a running Clear holds one, so it reaches zero only after CloseAll has run and the
 * pending connections have reported their end.
 */
#include "net/RelayServerSocksConnections.h"

#include <algorithm>

#include "core/CoreClock.h"
#include "core/SyncError.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "net/ConnectionPool.h"
#include "net/RelayServerPendingSocksConnection.h"
#include "net/RelayServerSocksConnection.h"

namespace RelayServer {

SocksConnection* Server::SocksConnections::TakeTunnel(const SockAddr& source,
                                                      McExpectedLocation location) {
  while (true) {
    if (ready.empty()) return nullptr;
    SocksConnection* front = ready.front();
    const SockAddr remote = front->RemoteAddress();
    if (remote.CompareAddressBytes(source) == 0) break;
    LogDebug(LogCategory::kNetwork | LogCategory::kDetail29,
             "RelayServer: Rejecting SOCKS tunnel from %a because it doesn't originate from "
             "validated MC source %a",
             &remote, &source);
    // After this call front serves only as a pointer value to compare, so it does not matter
    // whether its chain has already let go of it.
    front->DataPipeOnState(nullptr, DataPipe::kError, DataPipeError(SE_OPERATION_DENIED));
    // Its end took it out of the queue; the loop must move on in any case.
    if (!ready.empty() && ready.front() == front) ready.pop_front();
  }
  SocksConnection* front = ready.front();
  // A tunnel at the wrong location stays at the front for a later call, unlike one from a wrong
  // address, which is closed.
  if (!IsExpectedMcLocation(location, front->IsOnLocalNetwork())) return nullptr;
  ready.pop_front();
  return front;
}

void Server::SocksConnections::MarkReady(SocksConnection* tunnel) {
  // Remove does its work inside the condition. A second call for the same tunnel stops here, so
  // ready never gets it twice this way.
  if (!Remove(handshaking, tunnel)) ASSERT_FATAL();
  ready.push_back(tunnel);
}

bool Server::SocksConnections::Remove(std::deque<SocksConnection*>& queue,
                                      SocksConnection* tunnel) {
  auto it = std::find(queue.begin(), queue.end(), tunnel);
  if (it == queue.end()) return false;
  queue.erase(it);
  return true;
}

PendingSocksConnection* Server::SocksConnections::CreatePendingConnection(
    ConnectionPool* pool, const SockAddr& reply, McExpectedLocation location) {
  // Counted before the object exists, so its end callback cannot take the count below what is
  // really open. The callback holds a plain this: the registry must outlive the connection.
  outstanding.fetch_add(1);
  auto* connection =
      new PendingSocksConnection(pool, reply, location, [this](PendingSocksConnection* ended) {
        RemovePending(ended);
        outstanding.fetch_sub(1);
      });
  pending.push_back(connection);
  return connection;
}

void Server::SocksConnections::RemovePending(PendingSocksConnection* connection) {
  auto it = std::find(pending.begin(), pending.end(), connection);
  // Not finding it is normal, as CloseAll may have popped it first.
  if (it != pending.end()) pending.erase(it);
}

void Server::SocksConnections::CloseAll() {
  current = nullptr;
  validated = nullptr;
  for (std::deque<SocksConnection*>* queue : {&ready, &handshaking}) {
    while (!queue->empty()) {
      // The front is read anew each round because ending one tunnel may change the queue; popping
      // it if it is still there makes each round shorten the queue.
      SocksConnection* front = queue->front();
      front->DataPipeOnState(nullptr, DataPipe::kError, DataPipeError());
      if (!queue->empty() && queue->front() == front) queue->pop_front();
    }
  }
  while (!pending.empty()) {
    PendingSocksConnection* front = pending.front();
    front->DataPipeOnState(nullptr, DataPipe::kError, DataPipeError());
    if (!pending.empty() && pending.front() == front) pending.pop_front();
  }
  // Gives back the one Clear added, last, so zero is not seen while the queues are still being
  // emptied.
  outstanding.fetch_sub(1);
}

QM_COROUTINE CoTask::BaseTask<std::suspend_always> Server::SocksConnections::Clear(
    ConnectionPool* pool, CoUtil::Scheduler& scheduler, int64_t deadline, bool* complete) {
  // With two pending connections the count goes from 2 to 3; CloseAll and the two end callbacks
  // bring it to 0.
  outstanding.fetch_add(1);
  pool->RunInNetworkThread([this] { CloseAll(); });
  *complete = true;
  while (outstanding.load() != 0) {
    if (CachedMonotonicSeconds() >= deadline) {
      *complete = false;
      break;
    }
    if (scheduler.CountPollAndYield()) co_await std::suspend_always{};
  }
}

}  // namespace RelayServer
