/*
 * Opens a listening socket in the constructor and later, on the network thread, turns waiting
 * connections into TcpSocketPipe objects. Bind either listens at once or probes the port first,
 * guided by a process-wide registry that the destructor of a bound listener feeds. OnAccept
 * repeats AcceptOne until it answers false or the pass's limit is reached, and accepted
 * connections leave through OnAcceptedPipe. Running out of descriptors stops the polling for new
 * connections until OnSecondTick turns it on again.
 */
#include "net/TcpListenSocketPipe.h"

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "core/CoreClock.h"
#include "core/PeerID.h"
#include "core/RunContext.h"
#include "core/SyncManager.h"
#include "core/SyncMessageThread.h"
#include "logging/Log.h"
#include "net/ConnectionPool.h"
#include "net/NetQuota.h"
#include "net/Network.h"
#include "net/TunnelCheckConnection.h"
#include "net/util/NetworkInterfaces.h"
#include "net/util/SocketOptions.h"

namespace {

std::atomic<bool> tcpListenRefusing{false};

// The second at which a listener on each address was last destroyed.
struct RecentPorts {
  std::mutex mutex;
  std::map<SockAddr, int64_t> seconds;  // under mutex
};

RecentPorts& RecentPortRegistry() {
  // Never destroyed: listeners of pools that outlive the statics use it.
  static RecentPorts* const registry = new RecentPorts;
  return *registry;
}

// Whether a listener on address went at most kRecentSeconds ago; such an
// entry is renewed, an older one erased. Purges the old entries first when
// the registry is over its size.
bool TakeRecentPort(const SockAddr& address, int64_t now) {
  RecentPorts& registry = RecentPortRegistry();
  const std::lock_guard<std::mutex> lock(registry.mutex);
  // The purge starts at 101 entries and removes only the old ones, so the registry may stay above
  // that size while its entries are recent.
  if (registry.seconds.size() > TcpListenSocketPipe::kRegistryPurgeAbove) {
    std::erase_if(registry.seconds, [now](const auto& entry) {
      return now - entry.second > TcpListenSocketPipe::kRecentSeconds;
    });
  }
  auto found = registry.seconds.find(address);
  if (found == registry.seconds.end()) return false;
  // With an entry from second 100, a call at 160 still counts and renews it to 160; a call at 161
  // instead would erase it and answer false.
  if (now - found->second <= TcpListenSocketPipe::kRecentSeconds) {
    found->second = now;
    return true;
  }
  registry.seconds.erase(found);
  return false;
}

bool ListenCoreThreadRuns() {
  return SyncMessageThread::Exists() && !SyncMessageThread::Instance().IsStopped();
}

}  // namespace

std::shared_ptr<RunContext> ListenCoreRunContext() {
  const SyncManager* manager = SyncManager::Instance();
  return manager != nullptr ? manager->GetRunContext() : nullptr;
}

TcpListenSocketPipe::TcpListenSocketPipe(ConnectionPool* pool, const SockAddr& local,
                                         bool acceptService, bool reuse)
    : TcpSocketPipe(pool), acceptService_(acceptService), boundAddress_(SockAddr::Any(false)) {
  // Service listeners skip this check, so a disabled family does not stop them here.
  if (!acceptService && NetworkInterfaces::IsProtocolDisabled(local.GetFamily())) {
    DataPipeRaiseError(DataPipeError(SE_NET_PROTOCOL_DISABLED));
    return;
  }
  TcpSocket& socket = MutableSocket();
  socket = TcpSocket(local);
  if (socket.GetDescriptor() == -1) {
    LogDebug(LogCategory::kNetwork | LogCategory::kDetail29,
             "Disable TCP connection pool on %A, no socket could be created, error=%d (%s)", &local,
             socket.GetLastError(), socket.GetErrorText().c_str());
    DataPipeRaiseError(DataPipeError(SE_NET_PROTOCOL_DISABLED));
    return;
  }
  // Set before listening, because on Linux accepted sockets take over such options from their
  // listener.
  socket.SetNoDelay(1);
  socket.ApplyBufferSettings();
  if (!Bind(local, reuse)) {
    RaiseSocketError();
    return;
  }
  // With port 0 asked for, only the socket knows the port the system chose. Failed constructions
  // return earlier and keep the any-address with port 0, which the destructor relies on.
  boundAddress_ = socket.GetLocalAddress();
}

bool TcpListenSocketPipe::Bind(const SockAddr& local, bool reuse) {
  TcpSocket& socket = MutableSocket();
  if (local.GetPort() == 0 || reuse) {
    LogDebug(LogCategory::kNetwork | LogCategory::kDetail29,
             "wont check port %d as it's in reuse mode anyway", local.GetPort());
    return socket.Listen(local);
  }
  if (TakeRecentPort(local, CachedMonotonicSeconds())) {
    LogDebug(LogCategory::kNetwork | LogCategory::kDetail29, "port %d was recently used, reuse",
             local.GetPort());
    return socket.Listen(local);
  }
  const bool exclusive = IsPortExclusive(local);
  LogDebug(LogCategory::kNetwork | LogCategory::kDetail29,
           "checking exclusive use of port %d => %d", local.GetPort(), exclusive ? 1 : 0);
  if (!exclusive) {
    // The failure happened on the probe, not on this socket, so the error is set by hand for the
    // constructor's RaiseSocketError to report.
    socket.SetLastError(EADDRINUSE);
    return false;
  }
  return socket.Listen(local);
}

// The probe closes when this returns, before Bind listens on the same address; were it still open,
// that listen would fail. Whatever makes the probe's listen fail counts as not exclusive.
bool TcpListenSocketPipe::IsPortExclusive(const SockAddr& address) {
  TcpSocket probe(address);
  return probe.Listen(address);
}

TcpListenSocketPipe::~TcpListenSocketPipe() {
  // Port 0 means that nothing was bound. A port chosen by the system is recorded too, under its
  // real number.
  if (boundAddress_.GetPort() == 0) return;
  LogDebug(LogCategory::kNetwork | LogCategory::kDetail29, "updated usage of port %d",
           boundAddress_.GetPort());
  NoteRecentPort(boundAddress_, CachedMonotonicSeconds());
}

void TcpListenSocketPipe::OnAccept() {
  const int limit = AcceptsThisPass();
  for (int taken = 0; taken < limit; ++taken) {
    if (!AcceptOne()) return;
  }
}

bool TcpListenSocketPipe::AcceptOne() {
  TcpSocket& listener = MutableSocket();
  SockAddr peer;
  const int descriptor = listener.Accept(peer);
  if (descriptor == -1) {
    switch (listener.GetLastError()) {
      case EINTR:
      case ECONNABORTED:
      case EPROTO:
        // The peer gave up during the handshake: the next one may wait.
        return true;
      case EAGAIN:
        return false;
      case EMFILE:
      case ENFILE:
        // Level-triggered poll would report the waiting connection on every
        // pass: accepting rests until a descriptor may be free again.
        acceptPausedAt_ = PoolSecond();
        listener.ClearPollState(Socket::kListening);
        return false;
      default:
        RaiseSocketError();
        return false;
    }
  }
  // Owns the descriptor from here, so the early returns below close the connection. They answer
  // true because others may still be waiting.
  TcpSocket socket(descriptor);
  // On Linux an accepted socket does not inherit non-blocking mode from its listener.
  if (SetNonBlocking(descriptor) == -1) {
    LogAlways("Failed setting accepted socket to non-blocking mode, error=%d", errno);
    return true;
  }
  if (tcpListenRefusing.load() || !ListenCoreThreadRuns()) return true;
  std::unique_ptr<IncomingAdmission::Ticket> ticket;
  // Asked only after the shutdown test above, so that no ticket is taken for a connection dropped
  // there. The ticket then moves into the pipe, which holds it from then on.
  if (admission_ != nullptr) {
    ticket = admission_->Admit(peer);
    if (ticket == nullptr) return true;
  }
  const Quota::Links links = acceptService_ ? NetQuota::NoLinks() : NetQuota::Instance().GetLinks();
  auto* pipe = new TcpSocketPipe(GetPool(), peer, links, acceptService_, std::move(socket));
  if (ticket != nullptr) pipe->HoldAdmission(std::move(ticket), PoolSecond());
  OnAcceptedPipe(pipe);
  return true;
}

void TcpListenSocketPipe::OnSecondTick(int64_t now) {
  TcpSocketPipe::OnSecondTick(now);
  // The pool's second was set at its last tick: the second tick after the
  // pause is at least a second later.
  if (acceptPausedAt_ < 0 || now <= acceptPausedAt_ + 1) return;
  acceptPausedAt_ = -1;
  MutableSocket().AddPollState(Socket::kListening);
}

void TcpListenSocketPipe::OnAcceptedPipe(TcpSocketPipe* pipe) {
  TunnelCheckConnection::ProcessIncoming(ListenCoreRunContext(), pipe, false, PeerID());
}

void TcpListenSocketPipe::SetRefusingIncoming(bool refusing) {
  // One flag serves the whole process, so listeners in every pool see it at their next accepted
  // connection; pipes already handed over are not touched.
  tcpListenRefusing.store(refusing);
}

size_t TcpListenSocketPipe::RecentPortCount() {
  RecentPorts& registry = RecentPortRegistry();
  const std::lock_guard<std::mutex> lock(registry.mutex);
  return registry.seconds.size();
}

void TcpListenSocketPipe::NoteRecentPort(const SockAddr& address, int64_t second) {
  RecentPorts& registry = RecentPortRegistry();
  const std::lock_guard<std::mutex> lock(registry.mutex);
  // Overwrites an earlier second for the same address, so the latest use counts.
  registry.seconds[address] = second;
}

void TcpListenSocketPipe::ClearRecentPorts() {
  RecentPorts& registry = RecentPortRegistry();
  const std::lock_guard<std::mutex> lock(registry.mutex);
  registry.seconds.clear();
}
