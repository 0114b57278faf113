#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "net/utp3/ArenaRing.h"
#include "net/utp3/PacketHeader.h"
#include "net/utp3/SocketConfig.h"
#include "util/MemArena.h"

namespace Utp3 {

// 64 consecutive sequence numbers of the peer's stream: their payload slots,
// the lengths of short packets and the FIN (only when there is one), and
// which of them are still missing.
struct RecvBlock {
  static constexpr int16_t kFinLength = -1;

  Memory::ArenaSpan data;     // 64 × payload bytes
  Memory::ArenaSpan lengths;  // 64 int16: 0 full, −1 FIN, else the payload length
  uint32_t base = 0;
  uint16_t payload = 0;
  uint8_t moved = 0;  // packets handed to the ready ring
  uint64_t missing = ~uint64_t{0};
};
static_assert(sizeof(RecvBlock) == 48);

// A complete run of one block's packets, waiting for delivery.
struct ReadyRange {
  Memory::ArenaSpan data;
  Memory::ArenaSpan lengths;
  uint16_t payload = 0;
  uint16_t offset = 0;  // bytes already delivered from the packet at start
  uint8_t start = 0;
  uint8_t end = 0;
};
static_assert(sizeof(ReadyRange) == 40);

// The reorder buffer and delivery queue of a connection's incoming stream.
// The receive thread places data and FIN packets at their sequence numbers
// (through a RecvQueueWriter) and moves every run complete from the oldest
// end onwards into the ready ring; the socket's service delivers the ready
// bytes in order to its owner.
//
// Threads: the receive thread alone places packets, runs the mover and grows
// either ring (swapping storage under the ring's exclusive guard); the
// service thread alone delivers, moving the ready ring's head under its
// shared guard. Counters are atomics.
class RecvQueue {
 public:
  // OnReceive of the socket's owner: the bytes it took.
  using Receiver = std::function<size_t(const uint8_t* data, size_t size)>;
  struct Delivery {
    bool dataLeft = false;
    bool finished = false;  // the FIN was reached: the stream has ended
  };

  RecvQueue(const SocketConfig& config, Memory::MemoryLimit* limit);
  ~RecvQueue();
  RecvQueue(const RecvQueue&) = delete;
  RecvQueue& operator=(const RecvQueue&) = delete;

  // Receive thread, after each batch: true when every complete run moved;
  // moved, when given, is set when a run reached the ready ring.
  bool MoveReady(bool* moved = nullptr);
  // Service thread. A null receiver is the owner that takes everything
  // unseen (no handler).
  Delivery Deliver(const Receiver& receiver);
  bool WriteStats(std::ostream& out);
  // Releases every span held and the ring storage (the socket's close).
  void Reset();

  void SetName(const std::string& name) { name_ = name; }
  // The engine's share of queue bytes per connection (null: the built-in
  // most a connection holds). The window counts from the first byte not yet
  // delivered: the blocks waiting for delivery and those still filling hold
  // this many bytes at most, and a packet beyond them is dropped (its
  // sender sends it again).
  void SetByteBound(const std::atomic<uint64_t>* bound) { byteBound_ = bound; }
  // Blocks of 64 packets the queue may hold now (at least 2).
  size_t BlockBound() const;
  bool Initialised() const { return initialised_.load(std::memory_order_acquire); }
  uint32_t NextExpected() const { return nextExpected_.load(std::memory_order_acquire); }
  bool Finished() const { return finished_; }
  uint16_t Payload() const { return payload_; }
  size_t WindowSlots() const { return window_.Slots(); }
  size_t ReadySlots() const { return ready_.Slots(); }

 private:
  friend class RecvQueueWriter;

  bool AppendBlock();
  void ReleaseReadyBlock();
  size_t OfferRange(ReadyRange& range, const Receiver& receiver, bool& stop);

  ArenaRing<RecvBlock> window_;
  std::string name_;
  std::atomic<uint64_t> ovr_{0}, und_{0}, acc_{0};
  Memory::Arena dataArena_;
  Memory::Arena lengthArena_;
  Memory::ArenaAllocator dataCursor_;
  Memory::ArenaAllocator lengthCursor_;
  std::atomic<uint32_t> nextExpected_{0};
  std::atomic<bool> initialised_{false};
  bool finished_ = false;
  ArenaRing<ReadyRange> ready_;
  // Blocks with ranges in the ready ring (a block's ranges share its span).
  std::atomic<size_t> readyBlocks_{0};
  uint16_t payload_;
  uint16_t commitRun_;
  uint32_t maxRecvBytes_;
  size_t maxBlocks_;
  const std::atomic<uint64_t>* byteBound_ = nullptr;
};

// The receive thread's writer on one queue for a run of packets.
class RecvQueueWriter {
 public:
  explicit RecvQueueWriter(RecvQueue& queue);
  ~RecvQueueWriter() { Close(); }
  RecvQueueWriter(const RecvQueueWriter&) = delete;
  RecvQueueWriter& operator=(const RecvQueueWriter&) = delete;

  // A data packet (datagram holds the header and the payload); false when
  // it was dropped: no window room, a payload longer than the queue's or
  // empty, or before the first SYN-ACK fixed the window.
  bool PlaceData(const PacketHeader& header, const uint8_t* datagram, size_t length);
  // A FIN: takes its slot and ends the stream there.
  bool PlaceFin(const PacketHeader& header);
  // The first 0xC4 fixes where the stream starts; true when this one did.
  bool LearnFirstSequence(const PacketHeader& header);
  void Close();

 private:
  bool Place(uint32_t sequence, const uint8_t* payload, size_t length, bool fin);
  bool Store(RecvBlock& block, uint32_t index, const uint8_t* payload, size_t length, bool fin);
  void Publish();

  RecvQueue* queue_;
  RecvBlock* current_ = nullptr;
  uint32_t windowBase_ = 0;
  bool windowKnown_ = false;
  uint32_t placed_ = 0, overflowed_ = 0, below_ = 0;
};

}  // namespace Utp3
