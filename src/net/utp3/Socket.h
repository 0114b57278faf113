#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/utp3/ArenaRing.h"
#include "net/utp3/ContextConfig.h"
#include "net/utp3/IncomingControlQueue.h"
#include "net/utp3/IncomingPacketBitmap.h"
#include "net/utp3/PacketHeader.h"
#include "net/utp3/RateController.h"
#include "net/utp3/RecvQueue.h"
#include "net/utp3/RttValues.h"
#include "net/utp3/SendAckQueue.h"
#include "net/utp3/SendQueue.h"
#include "net/utp3/SendThreadBatch.h"
#include "net/utp3/SockAddr.h"
#include "net/utp3/SocketConfig.h"
#include "net/utp3/StrayShares.h"
#include "util/MemArena.h"

namespace Quota {
class Connection;
}

namespace Utp3 {

class Context;
class Socket;
class SocketState;
class ActiveSendThreads;

// Error codes a socket reports to its owner.
inline constexpr int kErrorTimeout = 101;
inline constexpr int kErrorReset = 102;
inline constexpr int kErrorContextRemoved = 103;

// How a socket reports to its owner (the socket pipe, or the UDP socket
// manager for the listening socket). Called on the context's service thread.
class ISocketEventHandler {
 public:
  virtual ~ISocketEventHandler() = default;
  // Received bytes in order; taking fewer stops delivery until the next pass.
  virtual size_t OnReceive(const uint8_t* data, size_t size) = 0;
  virtual void OnWritable() = 0;
  virtual void OnError(int code, const std::string& message) = 0;
  virtual void OnAccept(const SockAddr& sender, std::shared_ptr<Socket> socket) = 0;
  virtual void OnClosed() = 0;
};

// The handler of a socket whose owner installed none: takes and drops
// every byte, ignores the rest. A socket never calls it.
class DummyEventHandler final : public ISocketEventHandler {
 public:
  size_t OnReceive(const uint8_t*, size_t size) override { return size; }
  void OnWritable() override {}
  void OnError(int, const std::string&) override {}
  void OnAccept(const SockAddr&, std::shared_ptr<Socket>) override {}
  void OnClosed() override {}
};

// The retransmission timer of a socket: armed by sending, pushed back by
// every acknowledgement, expiring after 4 × max(250, M) ms × B^count.
//
// Threads: the dispatch and receive threads raise the flags; the service
// thread checks.
class RetransmitTimer {
 public:
  void NoteProgress() { progress_.store(true, std::memory_order_release); }
  void NoteSent() { sent_.store(true, std::memory_order_release); }
  void NoteIdle(bool idle) { idle_.store(idle, std::memory_order_release); }
  // The expiry count when the timer expired now, else 0. maxRttMs is M, base B.
  uint32_t Check(int64_t nowUs, uint32_t maxRttMs, uint32_t base);
  bool Armed() const { return armed_; }
  int64_t Deadline() const { return deadline_; }

 private:
  std::atomic<bool> progress_{false};
  std::atomic<bool> sent_{false};
  std::atomic<bool> idle_{false};
  bool armed_ = false;
  uint32_t count_ = 0;
  int64_t deadline_ = 0;
};

// One end of a uTP3 connection, or the listening end that accepts new ones.
// It does no I/O itself; each thread drives it through its own operations:
// - owner (events-loop thread): Connect, Write, Close, SetEventHandler,
//   SetName, SetQuota, HasUnsentData;
// - receive thread: OnPacket / OnStrayPacket through a SocketDelivery;
// - service (the same events-loop thread): DeliverData,
//   ProcessServiceQueue, CheckTimeouts, CheckWritable, Trim, Stats,
//   ForceDisconnect;
// - acknowledgement thread: GenerateAcks;
// - dispatch thread: Dispatch, SendRate;
// - send thread i: only its batch.
class Socket {
 public:
  // A received reset, SYN or SYN-ACK waiting for the service. 64 bytes.
  struct ServiceEntry {
    const uint8_t* data = nullptr;
    size_t length = 0;
    Memory::ArenaSpan span;
    SockAddr sender;
    // The party's place in the context's StrayShares (0: not counted).
    uint32_t strayTicket = 0;
  };
  static constexpr size_t kServiceBatch = 32;

  // Made only by the context, which checks the send-thread count first.
  Socket(const ContextConfig& threadConfig, const SockAddr& peer, uint16_t connectionId,
         Context* context, std::vector<uint16_t> peerPorts, const SocketConfig& config);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Owner.
  void SetEventHandler(std::shared_ptr<ISocketEventHandler> handler);
  void SetName(const std::string& text);
  // The owner's upload account (null: unlimited; the owner clears it before
  // the account goes) and the manager's packet size, read at every write and
  // acknowledgement.
  void SetQuota(Quota::Connection* quota, const std::atomic<uint32_t>* packetSizeCap);
  // False (logged) when the socket is not disconnected.
  bool Connect(const SockAddr& peer);
  size_t Write(const uint8_t* data, size_t size);
  bool HasUnsentData() const;
  void Close();

  // Context.
  void Listen();
  bool DeliverData();
  void ProcessServiceQueue(int64_t nowUs);
  void CheckTimeouts(int64_t nowUs);
  void CheckWritable();
  void Trim() { sendQueue_.Trim(); }
  void ForceDisconnect();
  std::string Stats();
  void TrackStats();
  std::string CapturedStats();

  // Workers.
  int64_t GenerateAcks(int64_t nowUs);
  // One dispatch pass; true when the socket wants the next one at once (a
  // millisecond on). False: it wants one at DispatchDeadline, or none until
  // woken (INT64_MAX).
  bool Dispatch(int64_t nowUs, ActiveSendThreads& threads);
  int64_t DispatchDeadline() const { return dispatchDeadline_; }
  // Packets the last Dispatch handed to the send threads.
  size_t DispatchSent() const { return dispatchSent_; }
  double SendRate();

  // Receive thread: a packet of the listening socket's new peers, copied
  // into this socket's packet pool and queued for the service (true) within
  // its sender's party's share of the queue.
  bool OnStrayPacket(const uint8_t* data, size_t length, const SockAddr& sender);
  Memory::ArenaSpan CopyToPool(const uint8_t* data, size_t length);

  // States (service or owner thread).
  void SetState(const SocketState* state);
  const SocketState* State() const { return state_.load(std::memory_order_acquire); }
  void AcceptedConnection(const PacketHeader& syn, int64_t nowUs);
  // When AcceptedConnection ran (the context's microseconds); 0 for an
  // outgoing socket.
  int64_t AcceptedAtUs() const { return acceptedAtUs_; }
  // An accepted connection not yet taken makes room for a newcomer: reset
  // to the peer, reported to the owner as timed out. Service thread.
  void GiveWay();
  // An accepted connection holds its memory for its owner until the owner's
  // upper layer takes it (a tunnel or a relay link): until then it counts
  // against the caps of the connections waiting for an owner. Any thread.
  void MarkTaken();
  bool AwaitsOwner() const {
    return accepted_.load(std::memory_order_acquire) && !taken_.load(std::memory_order_acquire);
  }
  void SendResetTo(const SockAddr& address, uint16_t connectionId);
  void ReportClosed();
  void ReportError(int code, const std::string& message);
  void ReportAccept(const SockAddr& sender, std::shared_ptr<Socket> socket);
  // Queues a SYN or SYN-ACK with the next sequence number.
  bool QueueHandshake(PktType type, uint16_t connectionId, uint32_t speedLimit, bool withPorts);
  bool QueueFin();
  void ApplyPeerHandshake(const PacketHeader& header, const uint8_t* packet, size_t length);
  void SetWantWritable(bool want) { wantWritable_.store(want, std::memory_order_release); }

  bool IsListening() const { return listening_.load(std::memory_order_acquire); }
  bool IsConnected() const { return connected_.load(std::memory_order_acquire); }
  uint16_t ConnectionId() const { return connectionId_; }
  const SockAddr& Peer() const { return peer_; }
  const SocketConfig& Config() const { return config_; }
  uint16_t PacketSize() const { return packetSize_; }
  Context* OwningContext() const { return context_; }
  const std::string& Name() const { return name_; }
  SendQueue& Sends() { return sendQueue_; }
  // Packets in flight below which an acknowledgement may be the one that
  // releases a held tail.
  static constexpr size_t kFewInFlight = 64;
  RecvQueue& Receives() { return recvQueue_; }
  IncomingPacketBitmap& Bitmap() { return bitmap_; }
  IncomingControlQueue& ControlQueue() { return controlQueue_; }
  ArenaRing<ServiceEntry>& ServiceQueue() { return serviceQueue_; }
  RateController& Controller() { return controller_; }
  RetransmitTimer& Timer() { return timer_; }
  // The batch of send thread `thread` (below BatchCount), made at its first
  // use: a connection that never sends holds none. Dispatch thread.
  SendThreadBatch& BatchFor(size_t thread);
  // Null until the dispatch thread made it. Send threads.
  SendThreadBatch* MadeBatch(size_t thread) const {
    return batches_[thread].load(std::memory_order_acquire);
  }
  size_t BatchCount() const { return batchCount_; }
  const std::vector<uint16_t>& PeerPorts() const { return peerPorts_; }

 private:
  friend class SocketDelivery;

  size_t Transmit(int64_t nowUs, ActiveSendThreads& threads, SendPlan& plan, bool& limited,
                  uint64_t& quotaBytes);
  void ChargeQuota(uint64_t bytes);
  // The next dispatch pass a connection not up yet needs after a pass that
  // sent nothing (paced: the pass had a pacing allowance).
  int64_t IdleDispatchDeadline(int64_t nowUs, bool paced);
  ISocketEventHandler* LiveHandler() const;

  SocketConfig config_;
  ContextConfig threadConfig_;
  int64_t maxExpectedRtt_;
  RttValues rtt_;
  RateController controller_;
  Memory::MemoryLimit memoryLimit_;
  RetransmitTimer timer_;
  SendQueue sendQueue_;
  SendAckQueue ackQueue_;
  RecvQueue recvQueue_;
  uint16_t payloadSize_;
  ArenaRing<ServiceEntry> serviceQueue_;
  IncomingControlQueue controlQueue_;
  IncomingPacketBitmap bitmap_;
  uint16_t packetSize_;
  std::atomic<bool> listening_{false};
  uint16_t connectionId_;
  SockAddr peer_;
  std::vector<uint16_t> peerPorts_;
  std::mutex quotaMutex_;
  Quota::Connection* quota_ = nullptr;  // under quotaMutex_
  std::atomic<bool> wantWritable_{false};
  // The owner holds a tail in the small-write buffer (set by the owner's
  // thread, read by the receive and dispatch threads to wake the dispatch
  // thread and then the owner once the peer has all).
  std::atomic<bool> tailHeld_{false};
  std::atomic<bool> connected_{false};
  std::atomic<bool> accepted_{false};
  int64_t acceptedAtUs_ = 0;
  std::atomic<bool> taken_{false};
  std::atomic<bool> statsCapture_{false};
  bool endOfStreamSeen_ = false;
  // Dispatch thread.
  int64_t dispatchDeadline_ = INT64_MAX;
  size_t dispatchSent_ = 0;
  bool acksTaken_ = false;
  std::shared_ptr<ISocketEventHandler> handler_;
  std::atomic<const SocketState*> state_;
  Context* context_;
  // The context's StrayShares (null without a context): what this socket's
  // queued strays hold there is given back when they are served or dropped.
  std::shared_ptr<StrayShares> strays_;
  std::atomic<uint64_t> urun_{0}, maxsz_{0}, noq_{0}, nopkt_{0}, runs_{0};
  std::mutex statsMutex_;
  std::string captured_;
  Memory::Arena packetPool_;
  Memory::ArenaAllocator poolCursor_;
  std::string name_;
  // One batch per send thread, at most the threads' limit; made, named and
  // given their peer port under batchMutex_.
  static constexpr size_t kMaxBatches = 10;
  size_t batchCount_;
  mutable std::mutex batchMutex_;
  std::array<std::unique_ptr<SendThreadBatch>, kMaxBatches> batchStore_;
  std::array<std::atomic<SendThreadBatch*>, kMaxBatches> batches_{};
};

// The receive thread's open writers on one socket for a run of packets of
// one batch; closing publishes what they staged.
class SocketDelivery {
 public:
  SocketDelivery(Socket& socket, int64_t arrivalUs);
  ~SocketDelivery() { Close(); }
  SocketDelivery(const SocketDelivery&) = delete;
  SocketDelivery& operator=(const SocketDelivery&) = delete;

  // A checked uTP3 packet from sender, by type.
  void OnPacket(const uint8_t* data, size_t length, const SockAddr& sender);
  void Close();
  Socket& Target() { return socket_; }
  // A packet went to the service queue, which the owner's pass takes.
  bool QueuedForService() const { return queuedForService_; }

 private:
  bool Queue(const uint8_t* data, size_t length, const SockAddr& sender);

  Socket& socket_;
  int64_t arrival_;
  RecvQueueWriter recvWriter_;
  std::unique_ptr<BitmapWriter> bitmapWriter_;
  bool closed_ = false;
  bool queuedForService_ = false;
  bool controlQueued_ = false;
};

}  // namespace Utp3
