#pragma once

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "logging/LogThrottle.h"
#include "net/utp3/ContextConfig.h"
#include "net/utp3/SharedSocketList.h"
#include "net/utp3/SockAddr.h"
#include "net/utp3/SocketConfig.h"
#include "net/utp3/StrayShares.h"
#include "net/utp3/threads/RecvMsgsRingSet.h"
#include "net/utp3/threads/SendThreadSignal.h"
#include "net/utp3/threads/WakeSignal.h"
#include "util/ByteVector.h"
#include "util/PartyShares.h"

struct mmsghdr;

namespace Memory {
class MemoryLimit;
}

namespace Utp3 {

class Socket;
class ISocketEventHandler;
class AckAndStatsThread;
class DispatchMsgsThread;
class SendMsgsThread;
class SocketReadThread;

using SocketList = SharedSocketList<Socket>;

// Everything the engine needs of the platform, provided by its owner (the
// UDP socket manager). The engine makes no socket, clock, random-number or
// thread call of its own.
//
// Threads: SendBatch and WaitWritable from send thread i; ReceiveBatch and WaitReadable from
// socket-read thread i; OnForeignPacket and FlushForeignPackets from the
// receive thread; Now and Log from any thread; the rest from the owner's
// events-loop thread.
class ICtxEventHandler {
 public:
  virtual ~ICtxEventHandler() = default;

  // Sends up to count prepared datagrams through UDP socket socketIndex,
  // each to the address in its own header (peer is informative). Returns
  // how many went out.
  virtual size_t SendBatch(size_t socketIndex, const SockAddr& peer, mmsghdr* batch,
                           size_t count) = 0;
  virtual bool SendTo(const SockAddr& address, const uint8_t* data, size_t length) = 0;
  // Monotonic time in µs.
  virtual int64_t Now() = 0;
  virtual void Log(const std::string& text) = 0;
  virtual uint32_t Random() = 0;
  // Runs body on a new thread; the handle is what JoinThread takes.
  virtual uint64_t StartThread(std::function<void()> body) = 0;
  virtual void JoinThread(uint64_t handle) = 0;
  // Receives up to count datagrams into the prepared headers (the source
  // address into msg_name, the length into msg_len). Returns how many.
  virtual size_t ReceiveBatch(size_t socketIndex, mmsghdr* batch, size_t count, int64_t nowUs) = 0;
  // Blocks until socket socketIndex is readable (true) or WakeReaders ran.
  virtual bool WaitReadable(size_t socketIndex) = 0;
  // Blocks until socket socketIndex may take a datagram again, at most
  // timeoutMs: a send thread whose batch the kernel refused for want of room.
  virtual void WaitWritable(size_t socketIndex, int timeoutMs) = 0;
  // A datagram of the shared port that is not uTP3. destination's family is
  // 0 when the receive call did not report it.
  virtual void OnForeignPacket(const sockaddr* source, const sockaddr* destination,
                               const uint8_t* data, size_t length) = 0;
  virtual void FlushForeignPackets() = 0;
  // Ends every pending WaitReadable.
  virtual void WakeReaders() = 0;
  // Any thread: the owner's events loop has work for a service pass (data
  // or a handshake packet to take, a held tail or a writer to release). The
  // owner coalesces the calls into one wake-up of its thread.
  virtual void WakeOwner() {}
};

// The third-generation reliable-UDP engine of one UDP socket manager: its
// settings, its sockets (shared with the worker threads through a
// SharedSocketList), the worker threads and the per-second statistics.
// Create it with std::make_shared, then SetEventHandler at once.
//
// Threads: the owner's events-loop thread calls everything but the signal
// accessors, RecordWaitPass/RecordImmediatePass (send threads),
// NotifyPendingWork, NoteAcceptedChange and Now (any thread).
class Context : public std::enable_shared_from_this<Context> {
 public:
  using SocketPtr = std::shared_ptr<Socket>;
  // Half-open (accepted, handshake not finished) connections allowed.
  static constexpr size_t kHalfOpenPerAddress = 32;
  static constexpr size_t kHalfOpenPerContext = 256;
  // Accepted connections whose handshake finished but that no upper layer
  // took yet (Socket::MarkTaken): they hold their memory as long as the
  // half-open ones, and are capped alike.
  static constexpr size_t kAwaitingOwnerPerAddress = 32;
  static constexpr size_t kAwaitingOwnerPerContext = 256;
  // What tells the hosts apart in those tables: family and address bytes,
  // of an IPv6 address its network.
  static std::string HostKey(const SockAddr& address);
  // The blocks of a host key where more hosts ask than the tables' waiting
  // lists hold: an IPv4 host's /16 and /24, an IPv6 network's /32 and /48.
  struct HostKeyBlock {
    std::array<std::string, 2> operator()(const std::string& key) const;
  };
  using Shares = PartyShares<std::string, HostKeyBlock>;

  // totalMemoryLimit: charged by the receive rings and, as parent, by every
  // socket; the owner keeps it alive longer than the context.
  Context(const ContextConfig& config, Memory::MemoryLimit* totalMemoryLimit,
          std::vector<uint16_t> multiportPorts);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  void SetEventHandler(ICtxEventHandler* handler);
  ICtxEventHandler* Handler() const { return handler_; }
  // The handles of the threads started: dispatch, send threads, receive
  // thread, socket-read threads (receiveOnly: the last two kinds only).
  std::vector<uint64_t> StartServiceThreads(bool receiveOnly, bool ipv6);

  SocketPtr CreateListenSocket(std::shared_ptr<ISocketEventHandler> owner,
                               const SocketConfig& config);
  // Null (logged) when no socket can be made.
  SocketPtr CreateOutgoingSocket(std::shared_ptr<ISocketEventHandler> owner, const SockAddr& remote,
                                 const SocketConfig& config);
  // Null for a repeated SYN of an existing connection, and beyond the caps
  // on half-open connections and on those awaiting an owner.
  SocketPtr CreateIncomingSocket(const SockAddr& remote, uint16_t connectionId,
                                 const SocketConfig& config, const uint8_t* multiport,
                                 size_t multiportLength);
  SocketPtr AddSocket(SocketPtr socket);
  void RemoveSocket(const SocketPtr& socket);

  // One pass of the socket service; the wait in ms before the next (0, 1, 20).
  int CheckTimeoutsAt(int64_t nowUs);
  void NotifyPendingWork() { pendingWork_.store(true, std::memory_order_release); }
  // Any thread: an accepted socket left a place the accept tables count.
  void NoteAcceptedChange() { acceptedChanges_.fetch_add(1, std::memory_order_acq_rel); }
  void WakeServiceThreads();
  // Any thread: the owner runs a service pass soon instead of at its next
  // interval.
  void WakeOwner() {
    if (handler_ != nullptr) handler_->WakeOwner();
  }
  void SendReset(const SockAddr& remote, uint16_t connectionId);
  std::span<const uint8_t> MultiportPorts() const { return multiportPorts_; }
  // The local ports the handshakes announce (empty without multiport).
  const std::vector<uint16_t>& LocalPorts() const { return localPorts_; }
  Memory::MemoryLimit* TotalMemoryLimit() const { return totalMemoryLimit_; }
  // The bytes each connection's send queue and receive queue may hold now
  // (ContextConfig's share of the engine's total); read by every thread.
  const std::atomic<uint64_t>& SocketQueueBytes() const { return socketQueueBytes_; }

  SendThreadSignal& SendThreadSignalAt(size_t index) { return *sendThreadSignals_[index]; }
  WakeSignal& AckThreadSignal() { return ackSignal_; }
  WakeSignal& DispatchThreadSignal() { return dispatchSignal_; }
  // Send threads after each pass that offered something; the previous peak.
  uint64_t RecordWaitPass(uint64_t offered, uint64_t sent);
  uint64_t RecordImmediatePass(uint64_t offered, uint64_t sent);

  // Once a second: give back send memory, then the statistics line (empty
  // when no socket reports).
  void TickSockets();
  std::string DumpStats();

  void StopServiceThreads();
  void JoinServiceThreads();
  // Last step of the shutdown: every socket is told 103 "Socket context
  // removed". False, logged, when an owner kept its socket.
  bool ForceDisconnectSockets();

  const ContextConfig& Config() const { return config_; }
  int64_t Now() const;
  SocketList& Sockets() { return sockets_; }
  size_t SendThreadCount() const { return sendThreadSignals_.size(); }

 private:
  struct PassStats {
    std::atomic<uint64_t> rejected{0};
    std::atomic<uint64_t> peak{0};
    std::atomic<uint64_t> sent{0};
  };

  friend class Socket;
  void TrackSocketStats(Socket* socket) { statsSockets_.push_back(socket); }
  SocketPtr MakeSocket(const SockAddr& remote, uint16_t connectionId,
                       std::vector<uint16_t> peerPorts, const SocketConfig& config);
  void RefreshSnapshot();
  static uint64_t RecordPass(PassStats& stats, uint64_t offered, uint64_t sent);
  // Null when remote may open one more connection (an accepted one of the
  // host holding the most gave way when a table was full), else why it may
  // not.
  const char* MakeRoomFor(const SockAddr& remote);
  // The accepted socket counts from now on, half-open.
  void NoteAccepted(const SocketPtr& socket);
  // Brings the counts to the sockets' states: those no longer half-open
  // or awaiting an owner leave their table.
  void Recount(int64_t nowMs);
  // The same for host's sockets alone.
  void RecountHost(const std::string& host);

  // Declared so that the threads go first, then the receive rings, then
  // the sockets (which hold the signals), then the signals.
  ContextConfig config_;
  Memory::MemoryLimit* totalMemoryLimit_;
  // Each party's share of what waits for the listening socket's service;
  // shared with the sockets, since an owner may keep its socket past the
  // context.
  std::shared_ptr<StrayShares> strays_ = std::make_shared<StrayShares>();
  // The sockets added and not removed, and the share of the queue bytes
  // each gets (ShareQueueBytes).
  std::atomic<size_t> queueSharers_{0};
  std::atomic<uint64_t> socketQueueBytes_;
  void ShareQueueBytes();
  std::vector<uint16_t> localPorts_;
  ByteVector multiportPorts_;
  ICtxEventHandler* handler_ = nullptr;
  std::vector<std::unique_ptr<SendThreadSignal>> sendThreadSignals_;
  std::vector<SendThreadSignal*> signalPointers_;
  WakeSignal ackSignal_;
  WakeSignal dispatchSignal_;
  PassStats immStats_, waitStats_;
  // The SYNs that the caps drop: anyone can send them by the thousand.
  LogThrottle droppedSynLine_;
  LogThrottle gaveWayLine_;
  std::atomic<bool> pendingWork_{false};
  // The accepted connections not yet taken by an owner, counted in the two
  // tables a SYN may add to: half-open, and finished but awaiting their
  // owner. Kept as sockets come, checked against their states when read
  // (every SYN would otherwise walk every socket). The thread that reads
  // the listening socket's packets.
  struct Accepted {
    std::weak_ptr<Socket> socket;
    std::string host;
    int64_t sinceMs;
    bool halfOpen;
  };
  std::map<Shares::EntryId, Accepted> accepted_;
  std::map<std::string, std::set<Shares::EntryId>> acceptedOfHost_;
  // One accepted socket's entry against its state; false once it left both
  // tables.
  bool RecountEntry(Shares::EntryId id, Accepted& entry);
  Shares halfOpen_{{kHalfOpenPerAddress, kHalfOpenPerContext}, Shares::AtShare::kRefuse};
  Shares awaiting_{{kAwaitingOwnerPerAddress, kAwaitingOwnerPerContext}, Shares::AtShare::kRefuse};
  Shares::EntryId nextAccepted_ = 1;
  int64_t recountedAtMs_ = 0;
  // Bumped by any thread when an accepted socket leaves its handshake or
  // its connection or is taken: the counts are then brought up to date
  // before the next SYN is judged, so a place is free the moment it is.
  std::atomic<uint64_t> acceptedChanges_{0};
  uint64_t acceptedChangesSeen_ = 0;
  SocketList sockets_;
  std::vector<Socket*> snapshot_;
  uint64_t snapshotVersion_ = UINT64_MAX;
  std::vector<Socket*> undelivered_;
  std::vector<Socket*> statsSockets_;
  RecvMsgsRingSet recvRings_;
  std::unique_ptr<AckAndStatsThread> ackThread_;
  std::unique_ptr<DispatchMsgsThread> dispatchThread_;
  std::vector<std::unique_ptr<SendMsgsThread>> sendThreads_;
  std::vector<std::unique_ptr<SocketReadThread>> socketReadThreads_;
};

}  // namespace Utp3
