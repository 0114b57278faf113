#pragma once

#include <memory>
#include <vector>

#include "core/PeerID.h"
#include "net/ConnectionPool.h"
#include "net/util/SockAddr.h"

class InProcPipe;
class RunContext;

// The pool of every in-process connection: both ends of each pair live here,
// so every step that moves their data runs on its one network thread, which
// starts with the pool. Peers that listen in process are found by their
// PeerID; each gets an in-process address whose port is its short id.
//
// Threads: the listener registry and Connect belong to the core thread; the
// rest is the ConnectionPool's.
class InProcPool : public ConnectionPool {
 public:
  struct Listener {
    SockAddr address;
    PeerID peer;
  };

  InProcPool();
  ~InProcPool() override;

  // The peer's entry, made with a fresh address when it has none.
  Listener Listen(const PeerID& peer);
  void StopListening(const PeerID& peer);
  // The first entry of peer, or null.
  const Listener* Find(const PeerID& peer) const;
  // The outgoing end of a new pair from own's listener to the listener at
  // target, owned by the caller; the incoming end goes to the tunnel check.
  // Null when either listener is missing.
  InProcPipe* Connect(std::shared_ptr<RunContext> runContext, const PeerID& own,
                      const SockAddr& target);

  // Network thread: an end whose send waits for quota is sent again from
  // the next 50-ms step.
  void WaitForQuota(InProcPipe* pipe);
  void ForgetQuotaWait(InProcPipe* pipe);

 private:
  void RepostQuotaWaiters();

  std::vector<Listener> listeners_;
  std::vector<InProcPipe*> quotaWaiters_;
};
