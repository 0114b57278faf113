#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "net/TcpSocketPipe.h"
#include "net/util/SockAddr.h"

// A listening TCP socket end: binds at construction, accepts on its pool's
// network thread and hands every accepted connection, as an unstarted
// incoming TcpSocketPipe, to OnAcceptedPipe.
//
// Binding, unless the port is 0 or reuse is asked: a port that a listener of
// this process gave up at most kRecentSeconds ago is bound again at once (the
// recent-port registry, one per process); any other port is first checked by
// a second socket that listens on it and closes, so that a port another
// program listens on is reported busy (SE_NET_TCP_ERROR with the text of
// EADDRINUSE) rather than half shared. Listeners take SO_REUSEADDR only
// (Socket::BindAndListen), which on Linux binds over connections lingering in
// TIME_WAIT but never beside another listener.
//
// Accepting: each pass takes what waits, up to kMaxAcceptsPerPass, so that a
// burst of connects neither overflows the backlog (SOMAXCONN) nor waits a
// pass each; a handshake the peer aborted (ECONNABORTED, EPROTO) is skipped;
// with no descriptor left (EMFILE, ENFILE) accepting pauses for a second or
// two; only another error fails the listener. While the network shuts down,
// or with no core thread, an accepted connection is closed at once; so is one
// that the listener's admission, when it has one, refuses.
//
// Threads: construction (and the bind) on the caller's thread, before the
// pipe starts; the rest on its pool's network thread. The registry is shared
// by every pool under its own mutex.
class RunContext;

// The core's run context for the tunnel checks of accepted connections;
// null before the core exists. Any thread.
std::shared_ptr<RunContext> ListenCoreRunContext();

class TcpListenSocketPipe : public TcpSocketPipe {
 public:
  // Age in seconds (of the core's clock) up to which a port counts as
  // recently used.
  static constexpr int64_t kRecentSeconds = 60;
  // The registry is purged of the older entries when it holds more than
  // this many.
  static constexpr size_t kRegistryPurgeAbove = 100;
  // Connections taken in one pass of the pool's loop at most, so that a
  // flood on one listener leaves the loop to its other pipes.
  static constexpr int kMaxAcceptsPerPass = 64;

  // Binds and listens on local; a failure is raised on the pipe (in error
  // at once: SE_NET_PROTOCOL_DISABLED when the family is disabled or no
  // socket could be made, else SE_NET_TCP_ERROR). acceptService marks the
  // accepted pipes as service connections, without bandwidth limits.
  TcpListenSocketPipe(ConnectionPool* pool, const SockAddr& local, bool acceptService, bool reuse);
  // Records the bound address in the registry.
  ~TcpListenSocketPipe() override;

  void OnAccept() override;
  // How many connections this pass takes at most: kMaxAcceptsPerPass,
  // unless a listener that must learn something of those waiting first
  // says otherwise. Asked once at the start of each pass.
  virtual int AcceptsThisPass() { return kMaxAcceptsPerPass; }
  // Resumes accepting paused for lack of descriptors.
  void OnSecondTick(int64_t now) override;
  // Takes the accepted pipe: the default hands it to the tunnel check.
  virtual void OnAcceptedPipe(TcpSocketPipe* pipe);

  // From now on every accepted connection is admitted by admission (which
  // outlives the listener) or closed at once: see IncomingAdmission. Before
  // the pipe starts.
  void AdmitThrough(IncomingAdmission* admission) { admission_ = admission; }

  // The address bound (from the system, so with the port chosen); the
  // any-address before a successful listen.
  const SockAddr& BoundAddress() const { return boundAddress_; }

  // Any thread: accepted connections are closed from now on while set (the
  // torrent session sets it through its shutdown).
  static void SetRefusingIncoming(bool refusing);

  // ---- The registry, for tests.
  static size_t RecentPortCount();
  static void NoteRecentPort(const SockAddr& address, int64_t second);
  static void ClearRecentPorts();

 private:
  bool Bind(const SockAddr& local, bool reuse);
  // One accept; false when nothing more is to be taken in this pass.
  bool AcceptOne();
  // Whether no other socket listens on the address's port: a socket of
  // our own listens on it and goes.
  static bool IsPortExclusive(const SockAddr& address);

  const bool acceptService_;
  SockAddr boundAddress_;
  // The second from which accepting is paused, or -1.
  int64_t acceptPausedAt_ = -1;
  IncomingAdmission* admission_ = nullptr;
};
