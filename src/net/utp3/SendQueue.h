#pragma once

#include <algorithm>
#include <atomic>
#include <boost/circular_buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "net/utp3/ArenaRing.h"
#include "net/utp3/ContextConfig.h"
#include "net/utp3/PacketHeader.h"
#include "net/utp3/RateController.h"
#include "net/utp3/SocketConfig.h"
#include "net/utp3/TimeTrack.h"
#include "util/ByteVector.h"
#include "util/ExclusiveSpinGuard.h"
#include "util/MemArena.h"

namespace Utp3 {

struct RttValues;

// One queued packet until the peer acknowledges it. 32 bytes: the ring is
// sized in records.
struct SendRecord {
  static constexpr uint8_t kTypeMask = 0x0F;  // packet type − 0xBF
  static constexpr uint8_t kSelectivelyAcked = 0x20;
  // The peer's selective acknowledgements show it lost: it goes again at the
  // next pass, once, without waiting for its timeout.
  static constexpr uint8_t kDeclaredLost = 0x40;

  uint8_t transmissions = 0;  // 0: never sent
  uint8_t flags = 0;
  // ms after a retransmission: how long before its due time it went (0 when
  // a timeout made it due), capped; the sender reads its send time from it.
  uint16_t resendLeadMs = 0;
  uint32_t sequence = 0;
  // ms: 0 when queued, the send time after the first transmission, the due
  // time after a retransmission.
  int64_t time = 0;
  Memory::ArenaSpan buffer;

  bool SelectivelyAcked() const { return (flags & kSelectivelyAcked) != 0; }
  bool DeclaredLost() const { return (flags & kDeclaredLost) != 0; }
  // When its last copy went (after a timeout, when the timeout made it due).
  int64_t LastSentMs() const { return transmissions > 1 ? time - resendLeadMs : time; }
  // Stamps a retransmission sent at nowMs and due again at dueMs.
  void MarkResent(int64_t nowMs, int64_t dueMs) {
    time = dueMs;
    resendLeadMs = static_cast<uint16_t>(std::clamp<int64_t>(dueMs - nowMs, 0, UINT16_MAX));
  }
};
static_assert(sizeof(SendRecord) == 32);

// What one send pass may do, read by the socket's transmit step. Holds the
// queue's shared guard while it lives: the ring cannot move meanwhile.
struct SendPlanFigures {
  bool HasWork() const { return pacingAllowance > 0; }

  int64_t nowMs = 0;
  // The retransmission scan: records from scanFirst, scanCount of them (all
  // before the resend boundary), resent while the pass's allowance lasts.
  bool scan = false;
  size_t scanFirst = 0;
  size_t scanCount = 0;
  uint32_t pacingAllowance = 0;
  uint32_t periodId = 0;
  uint32_t highestSendable = 0;
  size_t headIndex = 0;
  size_t boundaryIndex = 0;  // first record at or after the resend boundary
  int64_t resendDue = 0;     // due time of what this pass resends
  int64_t earliestDue = INT64_MAX;
  uint64_t allowanceOverRoom = 0;
  uint64_t passBudget = 0;
  RateController::Output output;
};
struct SendPlan : SendPlanFigures {
  std::optional<SharedSpinGuard> guard;
};

// Turns the bytes a socket's owner writes into numbered packets and keeps
// every packet (data and the reliable control packets) until the peer
// acknowledges it; plans each send pass under the rate controller, keeps the
// resend schedule, applies cumulative and selective acknowledgements (which
// come from the network: numbers beyond what was ever sent are clamped to
// it) and feeds the round-trip tracker.
//
// Threads: the owner's thread (the UDP manager's network thread) writes,
// enqueues, flushes, sets the packet size and the timeout flag, trims and
// takes the statistics; the context's dispatch thread plans, accounts and
// applies acknowledgements. Records live in a ring guarded by a two-word spin
// guard: the dispatch side reads under the shared guard, the owner grows or
// shrinks the ring under the exclusive one. Head (dispatch) and tail (owner)
// are atomics.
class SendQueue {
 public:
  using Filler =
      std::function<void(SendRecord& record, uint32_t& nextSequence, uint8_t* buffer, size_t size)>;

  SendQueue(const SocketConfig& socketConfig, const ContextConfig& contextConfig,
            uint16_t connectionId, RttValues& rtt, RateController& controller, int64_t nowUs,
            Memory::MemoryLimit* limit, uint32_t initialRttMs);
  ~SendQueue();
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;

  // Owner's side.
  size_t Write(const uint8_t* data, size_t length, int64_t nowUs);
  bool FlushNagle(int64_t nowUs, bool force);
  bool Enqueue(const Filler& filler);
  void SetPacketSize(uint16_t size);
  // The manager's packet size, read at every write (null: none).
  void SetPacketSizeCap(const std::atomic<uint32_t>* cap) { packetSizeCap_ = cap; }
  // The engine's share of queue bytes per connection, read at every write
  // (null: the built-in most a connection holds).
  void SetByteBound(const std::atomic<uint64_t>* bound) { byteBound_ = bound; }
  // The packets the queue takes in all: the window the rate controller
  // grew it to, within the byte bound.
  uint64_t Capacity() const;
  // Packets that may be out past the oldest one the peer has not
  // acknowledged: half the byte bound. The peer's engine bounds what it holds
  // by the same share, counting what its owner has not taken yet, so the
  // other half is room for an owner that falls behind, and a sender that
  // keeps to it does not send what the peer must drop.
  uint64_t SpanBound() const;
  void SetTimeoutPending() { timeoutPending_.store(true, std::memory_order_release); }
  double FillRatio() const;
  bool IsEmpty() const;
  void Trim();
  void SetName(const std::string& socketName) { name_ = socketName + "/SQ"; }
  const std::string& Name() const { return name_; }
  // The statistics fragment; false, nothing written, when nothing moved.
  bool WriteStats(std::ostream& out);

  // Dispatch side.
  void PlanSend(int64_t nowUs, SendPlan& plan);
  void OnSent(const RateController::Output& output, bool noRoom, int64_t nowUs);
  void OnControlPacket(int64_t nowUs, const uint8_t* packet, size_t length);
  void ReleaseAcked(uint32_t ackNumber, int64_t nowMs);
  void ReleaseSelectiveAckedPrefix();
  void ReleaseAll();
  void ScheduleResend(uint32_t sequence, int64_t dueMs);
  // The last due sequence of the schedule (the boundary when none), and the boundary.
  std::pair<uint32_t, uint32_t> DueSequence(int64_t nowMs) const;
  void AdvanceResendBoundary(uint32_t sequence);
  // Whether the oldest pair of the schedule is due.
  bool ResendDue(int64_t nowMs) const {
    return !schedule_.empty() && schedule_.front().first <= nowMs;
  }
  // The records declared lost since the last pass, oldest first, for the
  // transmit step (which clears each record's mark as it resends it, and
  // erases what it took).
  std::vector<uint32_t>& DeclaredLost() { return declaredLost_; }
  // The transmit step's findings for the next retransmission scan.
  void SetNextScanTime(int64_t timeMs) { nextScanTime_ = timeMs; }
  int64_t NextScanTime() const { return nextScanTime_; }
  // The first ms at which a pass may send something: nowMs while a record
  // was never sent, else the earliest resend the scan or the schedule holds
  // (INT64_MAX: none). Timeouts and acknowledgements are not on this clock.
  int64_t NextSendMs(int64_t nowMs) const;
  // When a pass next recounts what is in flight (which may free the pacing).
  int64_t NextRecountUs() const;
  // The transmit step counts what it sent: first transmissions, resends the
  // schedule found due, resends of the scan, and how many of them went
  // without the pass's period stamp (handshake packets carry none, and a
  // resend still waiting in a batch keeps its old one): the peer counts those
  // in no period or in another, so the controller is not told of them.
  void CountPass(uint32_t firstTransmissions, uint32_t scheduled, uint32_t scanned,
                 uint32_t unstamped = 0);

  // The ring, for the transmit step (under a plan's guard).
  SendRecord& RecordAt(size_t index) { return ring_[index]; }
  size_t NextIndex(size_t index) const { return ring_.Next(index); }
  size_t TailIndex() const { return ring_.Tail().load(std::memory_order_acquire); }
  // The first record at or after sequence (records stay in sequence order,
  // with gaps where selectively acknowledged ones were released).
  size_t IndexOf(uint32_t sequence) const { return FindIndex(sequence); }

  // Figures for the owner and the tests.
  uint32_t Rto() const { return rto_; }
  uint64_t InFlight() const { return inFlight_; }
  uint64_t SendBufferCapacity() const {
    return sendBufferCapacity_.load(std::memory_order_relaxed);
  }
  size_t Count() const;
  // The same for a caller that holds a plan's guard: taking the shared guard
  // again there would wait for a writer that waits for the plan's guard.
  size_t CountUnderPlan(const SendPlan& plan) const;
  size_t RingCapacity() const { return ring_.Slots() - 1; }
  uint32_t NextSequence() const { return nextSequence_; }
  uint32_t ResendBoundary() const { return resendBoundary_; }
  uint32_t FirstUnsent() const { return firstUnsent_; }
  size_t ScheduleSize() const { return schedule_.size(); }
  size_t NagleBytes() const { return nagle_.size(); }
  TimeTrack& Tracker() { return tracker_; }

 private:
  static constexpr size_t kNoIndex = SIZE_MAX;

  size_t PayloadSize() const;
  uint64_t ByteBound() const;
  // The packet size, at least one byte.
  uint64_t PacketBytes() const;
  size_t CountBetween(size_t head, size_t tail) const { return ring_.Between(head, tail); }
  bool QueueData(const uint8_t* data, size_t length);
  Memory::ArenaSpan TakeBuffer();
  uint64_t NextBlockSize();
  size_t FindIndex(uint32_t sequence) const;
  void AddSample(const SendRecord& record, int64_t nowMs);
  void ReleaseFromHead(size_t end);
  // Releases the records from the head up to end, each sent one adding its sample.
  void ReleaseBefore(size_t end, int64_t nowMs);
  static void DropBuffers(SendRecord* records, size_t count);
  void ApplySelective(const PacketHeader& header, const uint8_t* packet, int64_t nowMs);
  void RunTimeout(int64_t nowUs);
  void Recount(int64_t nowUs);
  void RefreshRtt(int64_t nowMs);
  // How much later a packet sent after a missing one must have been
  // delivered before the missing one counts as lost rather than overtaken.
  int64_t ReorderWindowMs() const;
  void GrowSendBuffer(const RateController::Output& output);

  TimeTrack tracker_;
  RttValues& rtt_;
  RateController& controller_;
  int64_t lastRecountUs_;
  std::atomic<uint64_t> inFlight_{0};  // also read by the statistics
  bool sackMarkSet_ = false;
  uint32_t sackMark_ = 0;
  boost::circular_buffer_space_optimized<std::pair<int64_t, uint32_t>> schedule_;
  std::vector<uint32_t> declaredLost_;
  size_t scheduleMax_ = 10;
  uint32_t resendBoundary_;
  uint32_t firstUnsent_;
  int64_t nextScanTime_ = INT64_MAX;
  std::atomic<uint32_t> rto_;  // also read by the statistics
  int64_t createdMs_;
  bool firstAckPending_ = true;
  ByteVector nagle_;
  int64_t nagleStartUs_ = 0;
  uint16_t packetSize_;
  const std::atomic<uint32_t>* packetSizeCap_ = nullptr;
  const std::atomic<uint64_t>* byteBound_ = nullptr;
  uint64_t defaultByteBound_;
  uint32_t nextSequence_;
  std::atomic<bool> timeoutPending_{false};
  std::atomic<uint64_t> sendBufferCapacity_;
  int64_t rtoMarginUs_;
  uint16_t connectionId_;
  ArenaRing<SendRecord> ring_;
  // Packet buffers.
  Memory::Arena arena_;
  Memory::ArenaAllocator allocator_;
  uint32_t growthCounter_ = 0;
  bool firstBlockMade_ = false;
  uint64_t lastBlockSize_ = 0;
  bool checkFlag_ = false;
  bool trimming_ = false;
  // Statistics, read and reset by WriteStats.
  std::atomic<uint64_t> new_{0}, tr1_{0}, other_{0}, ack_{0}, cwfull_{0};
  uint32_t passFirst_ = 0, passScheduled_ = 0, passScanned_ = 0, passUnstamped_ = 0;
  float budgetFactor_;
  SocketConfig config_;
  std::string name_;
};

}  // namespace Utp3
