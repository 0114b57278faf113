#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "core/PeerID.h"
#include "core/PeerMessageConnection.h"
#include "net/util/SockAddr.h"
#include "support/QuotaTicker.h"
#include "support/TestTransfer.h"
#include "support/TunnelFakes.h"

class BaseTransfer;
class InProcPipe;
class InProcPool;

// The tunnel to a peer as in-process pipe pairs: every outgoing peer socket
// is built on the outgoing end of a fresh connected pair, and the far end is
// adopted by the test (by default as a PeerMessageConnection::Socket for
// AttachIncoming). The test's thread is the core thread: Until runs its
// queue. Waits for every pipe to go when destroyed.
class InProcPeerTunnel {
 public:
  InProcPeerTunnel(const PeerID& local, const PeerID& remote);
  virtual ~InProcPeerTunnel();
  InProcPeerTunnel(const InProcPeerTunnel&) = delete;
  InProcPeerTunnel& operator=(const InProcPeerTunnel&) = delete;

  // What a transfer's ConnectTunnelForPeer does with factory: false when no
  // pair could be made, true when it was or the factory made no socket.
  bool BuildPair(TunnelSocketFactory& factory);
  // Runs the core thread's queue until condition holds (or a deadline).
  bool Until(const std::function<bool()>& condition);

 protected:
  // Takes the far end of a new pair.
  virtual void AdoptFarEnd(InProcPipe* incoming);

  QuotaTicker quota_;
  QueuedThreadConfig core_;
  // Where the pairs' sockets run: core_ by default, which Until runs; a
  // test whose core thread runs by itself points it at that thread's.
  DataPipeMessageThreadConfig* threadConfig_ = &core_;
  InProcPool* pool_ = nullptr;
  PeerID local_;
  PeerID remote_;
  SockAddr target_;
  InProcPipe* incoming_ = nullptr;
  // The far end of the last pair, as the default AdoptFarEnd makes it.
  PeerMessageConnection::SocketPtr incomingSocket_;
};

// A transfer whose tunnel to every peer is one of tunnel's pairs.
class InProcTunnelTransfer : public TestTransfer {
 public:
  explicit InProcTunnelTransfer(InProcPeerTunnel* tunnel)
      : TestTransfer(kSyncFolder, 1, 0), tunnel_(tunnel) {}
  bool ConnectTunnelForPeer(SyncPeer* peer, TunnelSocketFactory factory,
                            TunnelCommand command) override;

  std::vector<TunnelCommand> commands;
  bool tunnelUp = true;

 private:
  InProcPeerTunnel* tunnel_;
};

// The pairs between two transfers of one share whose sockets run on a core
// thread that runs by itself: the far end of a pair becomes a merge
// connection of the called transfer, owned by its peer object for the
// caller and kept here until it closes.
class InProcMergeTunnel : public InProcPeerTunnel {
 public:
  InProcMergeTunnel(const PeerID& first, const PeerID& second);
  // What the caller's ConnectTunnelForPeer does to reach to. Core thread.
  bool Connect(BaseTransfer& to, const PeerID& caller, TunnelSocketFactory& factory);
  // Core thread, before the transfers go.
  void CloseAccepted();
  // Waits until every pipe went (the core thread deletes them).
  bool WaitPipesGone();

 protected:
  void AdoptFarEnd(InProcPipe* incoming) override;

 private:
  BaseTransfer* called_ = nullptr;
  PeerID caller_;
  std::vector<std::shared_ptr<PeerMessageConnection>> accepted_;
};
