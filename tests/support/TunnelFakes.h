#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/PeerID.h"
#include "logging/LogCategory.h"
#include "net/ConnectionPool.h"
#include "net/DataPipe.h"
#include "net/DataPipeMessageThread.h"
#include "net/TunnelConnection.h"
#include "net/TunnelConnectionImpl.h"
#include "net/TunnelPacketHeader.h"

// The owner's thread of message-thread pipes in tests: a queue that the
// thread that made the config (or took it over) runs when it settles.
class QueuedThreadConfig : public DataPipeMessageThreadConfig {
 public:
  QueuedThreadConfig() : owner_(std::this_thread::get_id()) {}
  bool PostFunction(std::function<void()>&& function) override;
  bool IsRunning() override { return true; }
  void AddTimer(std::shared_ptr<ThreadTimer>) override {}
  bool IsOwnThread() override { return std::this_thread::get_id() == owner_; }
  // Before the thread that runs the queue starts.
  void SetOwnThread(std::thread::id owner) { owner_ = owner; }
  // Runs what is queued, including what the functions queue; false when
  // nothing was.
  bool RunAll();

 private:
  std::mutex lock_;
  std::deque<std::function<void()>> queue_;
  std::thread::id owner_;
};

// A connection pool driven by hand on the test's thread, with the core
// thread's queue beside it: posted functions, staged writes, the pending
// packet reader and the core's posts run when the test settles them, and the
// pool's clock moves only when the test sets it.
class HandDrivenNetwork {
 public:
  explicit HandDrivenNetwork(int64_t startSecond = 1000);
  ~HandDrivenNetwork();
  HandDrivenNetwork(const HandDrivenNetwork&) = delete;
  HandDrivenNetwork& operator=(const HandDrivenNetwork&) = delete;

  ConnectionPool& Pool() { return pool_; }
  DataPipeMessageThreadConfig& Config() { return core_; }
  // Runs network passes and core posts until neither has anything left.
  void Settle();
  // One network pass and the core posts it left; false when nothing ran.
  bool Step();
  // The pool's second: its once-a-second work and the time-outs up to it.
  void SetSecond(int64_t second);
  int64_t Second() const { return second_; }

 private:
  QueuedThreadConfig core_;
  ConnectionPool pool_;
  int64_t second_;
};

// The bottom of a test chain: keeps what is written into it and hands up
// what the test feeds it, as a socket end would.
class WireEnd : public TerminalDataPipe {
 public:
  WireEnd(ConnectionPool* pool, bool incoming, TRANSPORT transport = TRANSPORT::TCP,
          const SockAddr& remote = SockAddr());
  bool Write(PacketSpan&& span) override;
  bool Write(std::span<const uint8_t> bytes) override;
  bool Flush() override { return true; }

  void Connect() { DataPipeOnState(nullptr, kConnected, DataPipeError()); }
  // The chain below a tunnel closing by itself: closed is reported up.
  void CloseFromBelow() { SetState(nullptr, kClosing, DataPipeError()); }
  // Copies the bytes and delivers them up.
  void Feed(std::span<const uint8_t> bytes);
  // What was written since the last call.
  std::vector<uint8_t> TakeSent();

  void SetQuota(const Quota::Transfer* owner, bool limited) override {
    quotaOwner = owner;
    quotaLimited = limited;
  }
  void MarkTaken() override { taken = true; }

  size_t writes = 0;
  // An upper layer took the chain over (a socket end stops counting it
  // among the accepted connections that wait for one).
  bool taken = false;
  // Takes the bytes but answers false, as a socket end does for bytes it
  // only queued.
  bool queues = false;
  // The bandwidth owner a socket end would have been given.
  const Quota::Transfer* quotaOwner = nullptr;
  bool quotaLimited = false;

 private:
  std::vector<uint8_t> sent_;
};

// The top of a virtual socket's chain: keeps what it receives, as one log
// of events shared with other readers ("<name> data <bytes>", "<name> state
// <n> <code name>"). With a chunk size it reads through buffers of that size
// left with the socket; without, it takes what is offered.
class SocketReader : public DataPipe {
 public:
  SocketReader(ConnectionPool* pool, std::string name, std::vector<std::string>* events,
               size_t chunk = 0);
  void DataPipeOnDataStart(DataPipe* lower, std::span<uint8_t>* received,
                           SocketPipe::WriteContinue* next) override;
  State DataPipeOnState(DataPipe* reporter, State state, const DataPipeError& error) override;
  // Binds this reader above socket on the network thread and leaves its
  // first buffer, when it reads through buffers.
  void BindAbove(DataPipe* socket);

  const std::string& Name() const { return name_; }
  const std::vector<uint8_t>& Received() const { return received_; }

 private:
  void OnChunk(SocketPipe::WriteContinue* record);
  void OfferChunk(SocketPipe::WriteContinue* record);

  std::string name_;
  std::vector<std::string>* events_;
  size_t chunk_;
  std::vector<uint8_t> buffer_;
  std::vector<uint8_t> received_;
};

// A tunnel's owner: counts the errors it hears, and keeps or refuses the
// sockets the remote opens, binding a reader named "s<id>" above each kept
// one.
class RecordingTunnelListener : public TunnelConnectionListener {
 public:
  RecordingTunnelListener(ConnectionPool* pool, std::vector<std::string>* events)
      : pool_(pool), events_(events) {}
  void OnTunnelError(TunnelConnection* tunnel) override;
  bool OnTunnelSocketAccepted(TunnelConnection* tunnel, TunnelledSocket* socket,
                              TunnelCommand command) override;

  int errors = 0;
  bool keep = true;
  // Reads through buffers of this size (0: takes what is offered).
  size_t chunk = 0;
  std::vector<TunnelledSocket*> accepted;
  std::vector<TunnelCommand> commands;
  std::vector<SocketReader*> readers;

 private:
  ConnectionPool* pool_;
  std::vector<std::string>* events_;
};

// One packet of a tunnel stream, as read back or to be built.
struct TunnelTestPacket {
  uint8_t type = 0;
  uint32_t id = 0;
  std::vector<uint8_t> payload;
  bool operator==(const TunnelTestPacket&) const = default;
};

template <typename Traits>
std::vector<uint8_t> BuildTunnelPacket(uint8_t type, uint32_t id,
                                       std::span<const uint8_t> payload = {}) {
  std::vector<uint8_t> bytes(Traits::kHeaderSize + payload.size());
  Traits::Write(bytes.data(), static_cast<uint32_t>(bytes.size()), type, id);
  std::copy(payload.begin(), payload.end(), bytes.begin() + Traits::kHeaderSize);
  return bytes;
}

// The packets of a stream of whole packets; a damaged stream fails the test.
template <typename Traits>
std::vector<TunnelTestPacket> ParseTunnelPackets(const std::vector<uint8_t>& bytes);

extern template std::vector<TunnelTestPacket> ParseTunnelPackets<TunnelConnectionVersion1Traits>(
    const std::vector<uint8_t>&);
extern template std::vector<TunnelTestPacket> ParseTunnelPackets<TunnelConnectionVersion2Traits>(
    const std::vector<uint8_t>&);

PeerID TunnelTestPeer(uint8_t first);

// The bytes of a text.
std::vector<uint8_t> TunnelTestBytes(const std::string& text);

// What a LogCapture needs to see the tunnels' lines.
inline constexpr uint32_t kTunnelTestLogMask =
    LogCategory::kNetwork | LogCategory::kDetail28 | LogCategory::kDetail29;

// How TunnelOnWire makes its tunnel.
struct TunnelWireOptions {
  uint32_t remoteVersion = 0x04000000;
  PeerID local = TunnelTestPeer(1);
  PeerID remote = TunnelTestPeer(2);
  bool unencrypted = false;
  int64_t timeout = 30;
  // The chain's direction: an accepted connection's tunnel.
  bool incoming = false;
  int32_t metric = 100;
  SockAddr remoteAddress = SockAddr();
  // The remote of the connection under the chain (the wire's own).
  SockAddr connectionRemote = SockAddr();
  TRANSPORT transport = TRANSPORT::TCP;
  // A fresh context when null.
  std::shared_ptr<RunContext> context = nullptr;
  TunnelConnection::CompressorFactory makeCompressor = nullptr;
};

// A tunnel of a header version on a connected WireEnd, started the way a
// finished tunnel check hands its chain over. The tunnel is released (and
// the test's sockets closed) by Release.
template <typename Traits>
struct TunnelOnWire {
  TunnelOnWire(HandDrivenNetwork& network, TunnelConnectionListener* listener,
               const TunnelWireOptions& options = {});

  void Release();

  HandDrivenNetwork& network;
  TunnelConnectionImpl<Traits>* tunnel = nullptr;
  WireEnd* wire = nullptr;
  bool done = false;
};

extern template struct TunnelOnWire<TunnelConnectionVersion1Traits>;
extern template struct TunnelOnWire<TunnelConnectionVersion2Traits>;
