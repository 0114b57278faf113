#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "logging/Log.h"
#include "net/IncomingAdmission.h"
#include "net/SocketDataPipeBase.h"
#include "net/TcpSocket.h"
#include "net/util/ConfigAddress.h"
#include "net/util/SockAddr.h"
#include "util/QuotaBucket.h"

class DnsRequest;

// The socket end of a TCP connection: owns one TcpSocket, connects it (after
// resolving a host name when it has to), reads into the chain above through
// the pool's receive buffer (or straight into a pending region of at least
// kReadSize bytes that the chain named), writes out what the base queued, and turns the
// socket's failures into SE_NET_TCP_ERROR (with the error's text) and an
// orderly close by the peer into SE_CONNECTION_EOF.
//
// Poll state (the socket's, Socket::k*): reading is paused (kReadingNotStarted)
// from construction until the pipe is connected and started, and again while
// the download allowances are used up, until the next 50-ms flush.
//
// Threads: the network thread of its pool, except construction (the core
// thread for outgoing pipes, a listener's network thread for accepted ones),
// CloseMT (the owner's thread: it only cancels a pending resolution) and the
// resolution's completion (the "dns" thread: it only posts the connect).
class TcpSocketPipe : public SocketDataPipeBase<TcpSocketPipe> {
 public:
  // The most one read takes; the pool's receive buffer holds this much.
  static constexpr size_t kReadSize = 131072;
  // One readiness event reads until more than this was read (nine reads of
  // kReadSize at most), so that a busy connection leaves its pool's other
  // pipes their turn.
  static constexpr size_t kReadPerEvent = 1048576;
  // The largest send.
  static constexpr size_t kSendChunk = 131072;

  // Outgoing to an address; the socket is made at the start.
  TcpSocketPipe(ConnectionPool* pool, const SockAddr& remote, const Quota::Links& links,
                bool serviceConnection);
  // Outgoing to a configured endpoint; a host name is resolved at the start.
  TcpSocketPipe(ConnectionPool* pool, const ConfigAddress& remote, const Quota::Links& links,
                bool serviceConnection);
  // An accepted connection: connected, recorded only until the start.
  TcpSocketPipe(ConnectionPool* pool, const SockAddr& peer, const Quota::Links& links,
                bool serviceConnection, TcpSocket&& socket);
  // A pipe without a socket, for the chains that need a bottom that carries
  // nothing; listeners are built on it.
  explicit TcpSocketPipe(ConnectionPool* pool);
  // Cancels a pending resolution; the socket closes with the object.
  ~TcpSocketPipe() override;

  void StartNT() override;
  // Cancels a pending resolution; nothing is passed on.
  void CloseMT(DataPipe* upper) override;
  // Resumes reading that the allowances paused, then writes out.
  void FlushPendingWriteData() override;

  // Readiness of the socket, whatever the events: read unless paused, write
  // out when a write waits, accept when listening, finish a connect under
  // way.
  void OnPollEvents() override;
  // Ignored from error on; writes the descriptor and the interest mask.
  void SetPollEntry(pollfd* entry) override;
  void ClearPollEntry() override;

  // Only listening pipes accept; fatal here.
  virtual void OnAccept();

  // ---- The hooks of the base.
  // A socket that left the poll (closing, failed) counts as none: what is
  // written to it from then on is dropped.
  bool HasSocket() const {
    return socket_.GetDescriptor() != -1 && (socket_.GetPollState() & Socket::kDetached) == 0;
  }
  // Cut to the upload allowances; sends of at most kSendChunk. What the
  // socket did not take asks for writability.
  size_t SocketWrite(const uint8_t* data, size_t length);
  // Leaves the poll; the descriptor stays open until the pipe goes.
  void CloseSocket() { RemoveFromPoll(); }
  // Whether the peer took any byte since the last call: the socket's queue
  // of bytes not yet acknowledged is below what it held then and what was
  // written since; without the kernel's count, whether a byte was written.
  bool PeerTookBytesSinceTick();
  // The bytes the peer took since the socket was made: those written to it
  // less those its queue still holds unacknowledged (all written, without
  // the kernel's count).
  uint64_t BytesTakenByPeer() const;

  const TcpSocket& GetSocket() const { return socket_; }
  // Resets the connection now, for an exchange given up: the socket leaves
  // the poll and closes with SO_LINGER 0 (TcpSocket::SetResetOnClose), so
  // that neither the pipe's queue nor the kernel's goes out any more, and
  // the pipe fails with SE_CONNECTION_EOF unless it failed before. Only
  // leaving the poll, as a failure does, would keep the descriptor, and
  // with it the kernel's queue flowing, as long as the owner holds the
  // chain.
  void ResetNow();

  // ---- Accepted connections of a capped listener.
  // Holds the admission's ticket until the pipe goes; from now on the pipe
  // fails with SE_NET_TIMEOUT when no byte arrived kFirstBytesSeconds after
  // now (the pool's second), when its handshake is not done
  // kHandshakeSeconds after now, and at the second after the ticket gave way
  // to a newcomer.
  void HoldAdmission(std::unique_ptr<IncomingAdmission::Ticket> ticket, int64_t now);
  // The handshake above is done: the connection stops counting as pending.
  void EndAdmissionHandshake();
  // The end of the admission handshake of the chain whose bottom is pipe,
  // when that is an admitted TCP pipe.
  static void EndAdmissionHandshakeOf(DataPipe* pipe);
  // The admission's deadlines.
  void OnSecondTick(int64_t now) override;

  // ---- Turns of a chain whose every small packet costs its pool work.
  // One readiness event reads at most bytes (0: no bound but kReadPerEvent)
  // and what the chain grants within the event for payload it passes on
  // whole, so that a link flooding small packets costs each of its pool's
  // passes a bounded amount of work and the pool's other pipes (a newcomer's
  // handshake) wait a short pass, not the flood.
  // What carried names at each event's start (the payload of a packet begun
  // before it) is granted then.
  void SetReadTurn(size_t bytes) { readTurn_ = bytes; }
  void GrantReadTurn(uint64_t bytes) { turnGranted_ += bytes; }
  void SetCarriedTurn(std::function<uint64_t()> carried) { turnCarried_ = std::move(carried); }

  // The address a resolved name connects to: the first answer (IPv4 ones
  // come first) of a family the network settings allow, with its port; the
  // any-address with port 0 when there is none (the pipe fails with
  // SE_NET_TCP_ERROR and the resolver's text).
  static SockAddr ResolvedTarget(int32_t error, const std::set<SockAddr>& results);

 protected:
  TcpSocket& MutableSocket() { return socket_; }
  // SE_NET_TCP_ERROR with the text of the socket's last error as its
  // message, unless the pipe is in error already.
  void RaiseSocketError();

 private:
  // Shared by the pipe and its resolution's completion: the pool to post the
  // connect to, cleared when the pipe goes, so that a completion never posts
  // for a pipe that is gone.
  struct ResolveGate {
    std::mutex mutex;
    ConnectionPool* pool = nullptr;     // under mutex
    std::weak_ptr<DnsRequest> request;  // set before the request is submitted
  };

  void Connect(const SockAddr& remote, bool skipBind);
  void ConnectAndStart(const SockAddr& remote);
  // The socket end's start, once the connect has begun.
  void FinishStart();
  // error: the resolver's (an EAI_ code, or an errno for EAI_SYSTEM).
  void OnNameResolved(const SockAddr& target, int32_t error);
  void OnConnected();
  void ReadData();
  void FlushWrites();
  void RemoveFromPoll();
  // Sets or clears kReadingNotStarted; the entry follows.
  void PauseReading();
  void ResumeReading();
  // The bind of an outgoing connect: the configured outgoing address when it
  // is of the remote's family, else none.
  static SockAddr OutgoingBindAddress(const SockAddr& remote);

  TcpSocket socket_{-1};
  // For PeerTookBytesSinceTick: written since its last call, and the
  // socket's unacknowledged bytes then.
  uint64_t writtenSinceTick_ = 0;
  uint64_t unacknowledgedAtTick_ = 0;
  // Every byte the socket took since it was made.
  uint64_t writtenTotal_ = 0;
  std::shared_ptr<DnsRequest> dnsRequest_;
  std::shared_ptr<ResolveGate> resolveGate_;
  bool hasPollEntry_ = false;
  std::unique_ptr<IncomingAdmission::Ticket> admission_;
  // The pool second by which the first byte must have arrived, or -1.
  int64_t firstBytesDeadline_ = -1;
  int64_t handshakeDeadline_ = -1;
  size_t readTurn_ = 0;
  uint64_t turnGranted_ = 0;
  std::function<uint64_t()> turnCarried_;
};

// An outgoing TCP pipe on pool to remote (a host name is resolved when the
// pipe starts); local registers the connection as exempt from the limits.
TcpSocketPipe* MakeTcpSocketPipe(ConnectionPool* pool, const ConfigAddress& remote,
                                 const Quota::Links& links, bool local);
