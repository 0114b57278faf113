/*
 * Keeps the registry of in-process listeners and turns a connect request into two linked pipes,
 * one for the caller and one for the tunnel check. It also holds the pipes that ran out of quota:
 * WaitForQuota collects them, and a delayed function posts their send steps again.
 */
#include "net/InProcPool.h"

#include <algorithm>
#include <utility>

#include "net/InProcPipe.h"
#include "net/TunnelCheckConnection.h"
#include "util/Random.h"
#include "util/TimeBase.h"

namespace {

SockAddr NewInProcAddress(const PeerID& peer) {
  // The compact form: the in-process kind, 16 random bytes, the port.
  uint8_t compact[SockAddr::kMaxCompactSize];
  compact[0] = SockAddr::kFamilyInProcess;
  // The random part keeps two peers apart even when the last two bytes of their ids, which fill
  // the port, are equal.
  RandomBytes(compact + 1, SockAddr::kAddressSize);
  compact[17] = peer.data()[18];
  compact[18] = peer.data()[19];
  SockAddr address;
  address.FromCompact(compact, sizeof compact);
  return address;
}

}  // namespace

InProcPool::InProcPool() : ConnectionPool("InProcPool", 0, false, LoopSecondNow()) {
  StartNetworkThread();
}

InProcPool::~InProcPool() {
  Stop();
}

InProcPool::Listener InProcPool::Listen(const PeerID& peer) {
  // Listening twice returns the existing entry, so the address already given out stays valid.
  if (const Listener* found = Find(peer); found != nullptr) return *found;
  listeners_.push_back(Listener{NewInProcAddress(peer), peer});
  return listeners_.back();
}

void InProcPool::StopListening(const PeerID& peer) {
  std::erase_if(listeners_, [&peer](const Listener& entry) { return entry.peer == peer; });
}

const InProcPool::Listener* InProcPool::Find(const PeerID& peer) const {
  for (const Listener& entry : listeners_) {
    if (entry.peer == peer) return &entry;
  }
  return nullptr;
}

InProcPipe* InProcPool::Connect(std::shared_ptr<RunContext> runContext, const PeerID& own,
                                const SockAddr& target) {
  const Listener* self = Find(own);
  if (self == nullptr) return nullptr;
  auto accepting = std::find_if(listeners_.begin(), listeners_.end(), [&target](const Listener& e) {
    return e.address == target;
  });
  if (accepting == listeners_.end()) return nullptr;
  // Address and id are copied because self and accepting point into the vector, where a later
  // Listen or StopListening could move or remove them.
  const SockAddr ownAddress = self->address;
  const PeerID listener = accepting->peer;
  auto* outgoing = new InProcPipe(this, runContext, ownAddress, target, false);
  auto* incoming = new InProcPipe(this, runContext, target, ownAddress, true);
  // The ends are linked before the incoming one is handed on, so it has its peer by the time it
  // can start.
  InProcPipe::Link(outgoing, incoming);
  TunnelCheckConnection::ProcessIncoming(std::move(runContext), incoming, true, listener);
  return outgoing;
}

void InProcPool::WaitForQuota(InProcPipe* pipe) {
  // A pipe is listed once, so it gets one send step per round.
  if (std::find(quotaWaiters_.begin(), quotaWaiters_.end(), pipe) == quotaWaiters_.end()) {
    quotaWaiters_.push_back(pipe);
  }
  // The pool is the slot's one owner: a second registration changes nothing.
  SetDelayedFunction(this, [this] { RepostQuotaWaiters(); });
}

void InProcPool::ForgetQuotaWait(InProcPipe* pipe) {
  std::erase(quotaWaiters_, pipe);
}

void InProcPool::RepostQuotaWaiters() {
  std::vector<InProcPipe*> waiting;
  // The list is emptied first, so a pipe that runs dry again registers for the next round instead
  // of changing the list being walked.
  waiting.swap(quotaWaiters_);
  for (InProcPipe* pipe : waiting) {
    // A closing end's completion may already be queued: it would run first.
    if (pipe->GetState() >= DataPipe::kClosing) continue;
    RunInNetworkThread([pipe] { pipe->SendData(); });
  }
}
