#include "net/utp3/SendQueue.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <utility>

#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "net/utp3/LossMap.h"
#include "net/utp3/PacketHeader.h"
#include "net/utp3/RttValues.h"
#include "net/utp3/SequenceNumber.h"

namespace Utp3 {

namespace {

constexpr uint64_t kLargestDataBlock = 52428800;
// The SYN and the third packet, or the SYN-ACK and a FIN.
constexpr uint64_t kHandshakePackets = 2;
constexpr size_t kLargestSchedule = 200000;
constexpr size_t kScheduleStart = 10;
// The least wait before a packet not acknowledged goes again. The samples
// follow a queue that builds at the bottleneck only a round trip late: with
// slow start doubling, a timeout of a few milliseconds on a path of
// milliseconds sent the whole queue again, packets that were only waiting.
constexpr uint32_t kLeastRtoMs = 200;
// A missing packet is lost once this many sent after it arrived (and one of
// them the reorder window later): fewer may have overtaken it on the way,
// the send threads dealing one pass's packets over several sockets.
constexpr size_t kReorderPackets = 3;
// The least reorder window, in ms: what the send threads of one pass, or of
// consecutive passes, may take to put their batches on the wire.
constexpr int64_t kLeastReorderMs = 3;
// The peer's receive window grows and shrinks by blocks of this many packets.
constexpr uint64_t kRecvBlockPackets = 64;

int64_t SendQueueMs(int64_t us) {
  return us / 1000;
}

}  // namespace

SendQueue::SendQueue(const SocketConfig& socketConfig, const ContextConfig& contextConfig,
                     uint16_t connectionId, RttValues& rtt, RateController& controller,
                     int64_t nowUs, Memory::MemoryLimit* limit, uint32_t initialRttMs)
    : tracker_(
          socketConfig.rttSamplePeriod == 0
              ? 0
              : static_cast<size_t>(socketConfig.rttTrackPeriod / socketConfig.rttSamplePeriod),
          static_cast<int64_t>(socketConfig.rttSamplePeriod),
          {initialRttMs, initialRttMs, TimeTrack::kNoMeasurement}, SendQueueMs(nowUs)),
      rtt_(rtt),
      controller_(controller),
      lastRecountUs_(nowUs),
      schedule_(decltype(schedule_)::capacity_type(kScheduleStart, kScheduleStart)),
      resendBoundary_(socketConfig.initialSequence),
      firstUnsent_(socketConfig.initialSequence),
      rto_(rtt.maximum.load(std::memory_order_relaxed)),
      createdMs_(SendQueueMs(nowUs)),
      packetSize_(socketConfig.packetSize),
      defaultByteBound_(contextConfig.maxSocketQueueBytes),
      nextSequence_(socketConfig.initialSequence),
      sendBufferCapacity_(socketConfig.initialSendBufPkts),
      rtoMarginUs_(contextConfig.mmsgBufferFactor * contextConfig.expectedSendDuration),
      connectionId_(connectionId),
      ring_(limit, static_cast<size_t>(socketConfig.maxSendBufPkts) + 1),
      arena_("SendQueue", limit, 0, 0),
      budgetFactor_(static_cast<float>(contextConfig.mmsgBufferFactor)),
      config_(socketConfig) {
  ring_.Resize(static_cast<size_t>(config_.initialSendBufPkts) + 1);
}

SendQueue::~SendQueue() {
  ReleaseAll();
  allocator_.Reset();
  ring_.Free();
  arena_.FreeUnreferenced();
}

size_t SendQueue::PayloadSize() const {
  size_t size = packetSize_;
  if (packetSizeCap_ != nullptr)
    size = std::min<size_t>(size, packetSizeCap_->load(std::memory_order_relaxed));
  return size > kHeaderSize ? size - kHeaderSize : 0;
}

void SendQueue::SetPacketSize(uint16_t size) {
  packetSize_ = size;
}

size_t SendQueue::Count() const {
  SharedSpinGuard guard(ring_.Guard());
  return CountBetween(ring_.Head().load(std::memory_order_acquire),
                      ring_.Tail().load(std::memory_order_acquire));
}

size_t SendQueue::CountUnderPlan(const SendPlan& plan) const {
  if (!plan.guard.has_value()) return Count();
  return CountBetween(ring_.Head().load(std::memory_order_acquire),
                      ring_.Tail().load(std::memory_order_acquire));
}

bool SendQueue::IsEmpty() const {
  return Count() == 0;
}

uint64_t SendQueue::PacketBytes() const {
  // A peer's datagram may set the size to nothing: the bounds then count
  // bytes, never divide by zero.
  return std::max<uint64_t>(1, packetSize_);
}

uint64_t SendQueue::ByteBound() const {
  return byteBound_ != nullptr ? byteBound_->load(std::memory_order_relaxed) : defaultByteBound_;
}

uint64_t SendQueue::Capacity() const {
  return std::max<uint64_t>(1,
                            std::min<uint64_t>(SendBufferCapacity(), ByteBound() / PacketBytes()));
}

uint64_t SendQueue::SpanBound() const {
  // The peer counts whole blocks: the two at the ends of the span may be
  // partly outside it.
  const uint64_t half = ByteBound() / PacketBytes() / 2;
  return std::max<uint64_t>(2 * kRecvBlockPackets,
                            half > 2 * kRecvBlockPackets ? half - 2 * kRecvBlockPackets : 0);
}

double SendQueue::FillRatio() const {
  return static_cast<double>(Count()) / static_cast<double>(Capacity());
}

uint64_t SendQueue::NextBlockSize() {
  const uint64_t base = static_cast<uint64_t>(packetSize_) * config_.initialSendBufPkts;
  const uint32_t k = growthCounter_++;
  uint64_t factor = 1;
  if (k >= 10)
    factor = 10000;
  else if (k >= 2)
    for (uint32_t i = 0; i < k / 2; ++i) factor *= 10;
  // A block is written through before its packets come back, so all of it
  // becomes resident: blocks of an eighth of the queue's bound keep what
  // the queue occupies near what it may hold.
  const uint64_t eighth = std::max<uint64_t>(base, ByteBound() / 8);
  return std::min({base * factor, kLargestDataBlock, eighth});
}

Memory::ArenaSpan SendQueue::TakeBuffer() {
  checkFlag_ = true;
  Memory::ArenaSpan span = allocator_.Allocate(packetSize_);
  if (!span.empty()) return span;
  Memory::ArenaBlock* block =
      arena_.FindBestFreeBlock(std::max<uint64_t>(lastBlockSize_, packetSize_));
  if (block == nullptr) {
    // A connection's first packets are its handshake's: a block of their
    // size, so that one that never sends data holds no more.
    const bool first = !firstBlockMade_;
    const uint64_t size =
        first ? static_cast<uint64_t>(packetSize_) * kHandshakePackets : NextBlockSize();
    block = arena_.AddBlock(size);
    if (block == nullptr) {
      if (!first) --growthCounter_;
      return {};
    }
    firstBlockMade_ = true;
    lastBlockSize_ = size;
  }
  allocator_.Adopt(block, block->capacity());
  return allocator_.Allocate(packetSize_);
}

bool SendQueue::Enqueue(const Filler& filler) {
  if (ring_.Full() && !ring_.Grow(ring_.Count() + 1)) return false;
  const size_t tail = ring_.Tail().load(std::memory_order_relaxed);
  Memory::ArenaSpan buffer = TakeBuffer();
  if (buffer.empty()) return false;
  SendRecord& record = ring_[tail];
  record = SendRecord();
  record.buffer = std::move(buffer);
  filler(record, nextSequence_, record.buffer.data(), packetSize_);
  ring_.Tail().store(NextIndex(tail), std::memory_order_release);
  return true;
}

bool SendQueue::QueueData(const uint8_t* data, size_t length) {
  return Enqueue([&](SendRecord& record, uint32_t& next, uint8_t* buffer, size_t) {
    record.sequence = next++;
    WriteDataHeader(buffer, connectionId_, record.sequence, static_cast<uint16_t>(length));
    std::memcpy(buffer + kHeaderSize, data, length);
  });
}

size_t SendQueue::Write(const uint8_t* data, size_t length, int64_t nowUs) {
  const size_t payload = PayloadSize();
  if (payload == 0) return 0;
  // A full queue takes nothing more: the writer waits for its writable
  // report, as a TCP socket's does for room in the kernel's buffer. The
  // small-write buffer's packet counts too, so that small writes are held
  // to the same capacity, with at most that one payload above it.
  const size_t count = Count();
  const uint64_t capacity = Capacity();
  uint64_t room = count < capacity ? capacity - count : 0;
  size_t taken = 0;
  const bool nagleOn = config_.nagleDelayMax != 0;
  if (nagleOn && !nagle_.empty()) {
    const size_t top = std::min(payload - std::min(payload, nagle_.size()), length);
    nagle_.insert(nagle_.end(), data, data + top);
    taken = top;
  }
  if (nagleOn && taken == length) return taken;
  if (!nagle_.empty()) {
    if (room == 0 || !QueueData(nagle_.data(), nagle_.size())) return taken;
    nagle_.clear();
    --room;
  }
  while (length - taken >= payload) {
    if (room == 0 || !QueueData(data + taken, payload)) return taken;
    taken += payload;
    --room;
  }
  const size_t rest = length - taken;
  if (rest == 0) return taken;
  // The small-write buffer holds bytes only behind packets the peer has not
  // acknowledged: on an idle connection a request waiting out the delay was
  // a round trip's worth of latency for nothing.
  if (nagleOn && (taken != 0 || Count() != 0)) {
    nagleStartUs_ = nowUs;
    nagle_.insert(nagle_.end(), data + taken, data + length);
    return length;
  }
  if (room == 0) return taken;
  return QueueData(data + taken, rest) ? length : taken;
}

bool SendQueue::FlushNagle(int64_t nowUs, bool force) {
  if (nagle_.empty()) return false;
  const size_t count = Count();
  if (!force && count != 0 && nowUs <= nagleStartUs_ + static_cast<int64_t>(config_.nagleDelayMax))
    return false;
  // A full queue keeps the bytes until it has room, as a write does; only
  // the close sends them past its capacity.
  if (!force && count >= Capacity()) return false;
  if (!QueueData(nagle_.data(), nagle_.size())) return false;
  nagle_.clear();
  return true;
}

// The first record at or after sequence, by bisection over the queued
// records (kept in sequence order); the tail index when there is none.
size_t SendQueue::FindIndex(uint32_t sequence) const {
  const size_t head = ring_.Head().load(std::memory_order_relaxed);
  size_t low = 0;
  size_t high = CountBetween(head, ring_.Tail().load(std::memory_order_acquire));
  while (low < high) {
    const size_t middle = low + (high - low) / 2;
    if (SequenceNumber::IsBefore(ring_[(head + middle) % ring_.Slots()].sequence, sequence))
      low = middle + 1;
    else
      high = middle;
  }
  return (head + low) % ring_.Slots();
}

// A resent record's acknowledgement may answer any of its transmissions.
// Counted from the first, a packet that was lost also counts the time it
// waited to go again, and one released by a cumulative acknowledgement after
// a hole also counts the time the hole took: both raise the retransmission
// timeout, and with it the next wait, so the estimate feeds on itself. A
// resent record samples from its latest transmission (its due time less the
// timeout), and only when its acknowledgement came at least half a round trip
// after it; one that came sooner answers an earlier transmission and says
// nothing about the path.
void SendQueue::AddSample(const SendRecord& record, int64_t nowMs) {
  if (record.transmissions == 0 || record.transmissions > TimeTrack::kBuckets) return;
  int64_t sample = nowMs == INT64_MAX ? INT64_MAX : nowMs - record.time;
  if (record.transmissions > 1 && sample != INT64_MAX) {
    sample += rto_.load(std::memory_order_relaxed);
    const auto average = static_cast<int64_t>(rtt_.average.load(std::memory_order_relaxed));
    if (2 * sample < average) return;
  }
  sample = std::clamp<int64_t>(sample, 0, static_cast<int64_t>(config_.rttTrackPeriod));
  tracker_.AddSample(record.transmissions - 1u, static_cast<uint32_t>(sample));
}

void SendQueue::DropBuffers(SendRecord* records, size_t count) {
  size_t i = 0;
  while (i < count) {
    Memory::ArenaSpan& first = records[i].buffer;
    if (first.kind() != Memory::ArenaSpan::kArenaSlice) {
      first.Release();
      ++i;
      continue;
    }
    Memory::ArenaBlock* block = first.block();
    size_t run = 1;
    while (i + run < count && records[i + run].buffer.kind() == Memory::ArenaSpan::kArenaSlice &&
           records[i + run].buffer.block() == block)
      ++run;
    block->DropReferences(static_cast<int64_t>(run));
    for (size_t j = i; j < i + run; ++j) records[j].buffer.Forget();
    i += run;
  }
}

void SendQueue::ReleaseFromHead(size_t end) {
  const size_t head = ring_.Head().load(std::memory_order_relaxed);
  const size_t released = CountBetween(head, end);
  if (released == 0) return;
  if (end > head) {
    DropBuffers(&ring_[head], end - head);
  } else {
    DropBuffers(&ring_[head], ring_.Slots() - head);
    DropBuffers(&ring_[0], end);
  }
  ring_.Head().store(end, std::memory_order_release);
  inFlight_ = inFlight_ > released ? inFlight_ - released : 0;
  ack_.fetch_add(released, std::memory_order_relaxed);
}

void SendQueue::ReleaseAcked(uint32_t ackNumber, int64_t nowMs) {
  // A peer cannot have received what was never sent.
  if (SequenceNumber::IsAfter(ackNumber, firstUnsent_)) ackNumber = firstUnsent_;
  const size_t head = ring_.Head().load(std::memory_order_relaxed);
  const size_t end = FindIndex(ackNumber);
  if (end == head) return;
  // One sample, from the packet the acknowledgement names, and only when
  // this acknowledgement is the first news of it: the others it releases
  // waited for it, and once a packet before it went again (or its own
  // selective acknowledgement was lost) it was held behind a hole, whose
  // timeout would count as a round trip and raise the next timeout in turn.
  const size_t named = end == 0 ? ring_.Slots() - 1 : end - 1;
  const SendRecord& record = ring_[named];
  bool plainRun = record.sequence == ackNumber - 1 && !record.SelectivelyAcked();
  for (size_t i = head; plainRun && i != named; i = NextIndex(i))
    plainRun = ring_[i].transmissions <= 1 && !ring_[i].SelectivelyAcked();
  if (plainRun ||
      (record.transmissions > 1 && !record.SelectivelyAcked() && record.sequence == ackNumber - 1))
    AddSample(record, nowMs);
  ReleaseFromHead(end);
}

void SendQueue::ReleaseBefore(size_t end, int64_t nowMs) {
  const size_t head = ring_.Head().load(std::memory_order_relaxed);
  for (size_t i = end; i != head;) {
    i = i == 0 ? ring_.Slots() - 1 : i - 1;
    // A record marked delivered gave its sample when it was marked.
    if (!ring_[i].SelectivelyAcked()) AddSample(ring_[i], nowMs);
  }
  ReleaseFromHead(end);
}

void SendQueue::ApplySelective(const PacketHeader& header, const uint8_t* packet, int64_t nowMs) {
  const size_t head = ring_.Head().load(std::memory_order_relaxed);
  const size_t count = CountBetween(head, ring_.Tail().load(std::memory_order_acquire));
  if (count == 0 || firstUnsent_ == ring_[head].sequence) return;
  const uint32_t high = header.HighSequence();
  // Only records ever sent can have been delivered.
  const uint32_t lastSent = firstUnsent_ - 1;
  const uint32_t top = SequenceNumber::IsAfter(high, lastSent) ? lastSent : high;
  const LossMap map(header.Type(), LossMapOf(packet, header));
  const size_t firstOffset =
      header.Type() == PktType::SackRleLast ? 0 : CountBetween(head, FindIndex(header.sequence));
  const size_t endOffset = CountBetween(head, FindIndex(top + 1));
  for (size_t offset = firstOffset; offset < endOffset; ++offset) {
    SendRecord& record = ring_[(head + offset) % ring_.Slots()];
    if (record.SelectivelyAcked() || record.transmissions == 0) continue;
    if (map.IsMissing(high - record.sequence)) continue;
    // Only the packet the acknowledgement names samples: the others may
    // have arrived an acknowledgement or more before, one that was lost.
    if (record.sequence == top) AddSample(record, nowMs);
    record.flags |= SendRecord::kSelectivelyAcked;
  }
  if (!sackMarkSet_ || SequenceNumber::IsAfter(top, sackMark_)) sackMark_ = top;
  sackMarkSet_ = true;
}

int64_t SendQueue::ReorderWindowMs() const {
  return std::max<int64_t>(kLeastReorderMs, rtt_.average.load(std::memory_order_relaxed) / 4);
}

void SendQueue::ReleaseSelectiveAckedPrefix() {
  if (!sackMarkSet_) return;
  sackMarkSet_ = false;
  SharedSpinGuard guard(ring_.Guard());
  const size_t head = ring_.Head().load(std::memory_order_relaxed);
  const size_t markIndex = FindIndex(sackMark_);
  const size_t span = CountBetween(head, markIndex);
  // A packet still missing while kReorderPackets sent after it arrived, one
  // of them sent the reorder window later, is lost, not overtaken: it goes
  // again at the next pass rather than a timeout later, while the packets
  // behind it hold the span that new ones may use. A resend lost in turn is
  // declared again by the same rule counted from the resend, over packets
  // sent once (a resent one's arrival may be its older copy's): each copy
  // at most once, and a round trip after it at the soonest, since on a
  // shallow queue a resend is lost about as often as the first copy and its
  // timeout (200 ms at the least) held the span for hundreds of round trips.
  const int64_t window = ReorderWindowMs();
  size_t deliveredAfter = 0;
  int64_t latestDelivered = INT64_MIN;
  // The send times of the newest kReorderPackets packets sent once that
  // arrived behind the record, newest first.
  std::array<int64_t, kReorderPackets> newestSent;
  newestSent.fill(INT64_MIN);
  const auto noteDelivered = [&](const SendRecord& record) {
    ++deliveredAfter;
    if (record.transmissions != 1) return;
    latestDelivered = std::max(latestDelivered, record.time);
    int64_t time = record.time;
    for (int64_t& held : newestSent)
      if (time > held) std::swap(time, held);
  };
  const auto lost = [&](const SendRecord& record) {
    if (record.DeclaredLost() || latestDelivered == INT64_MIN) return false;
    if (record.transmissions == 1)
      return deliveredAfter >= kReorderPackets && latestDelivered - record.time >= window;
    const int64_t sent = record.LastSentMs();
    return newestSent.back() >= sent && latestDelivered - sent >= window;
  };
  if (markIndex != ring_.Tail().load(std::memory_order_acquire) &&
      ring_[markIndex].sequence == sackMark_ && ring_[markIndex].SelectivelyAcked())
    noteDelivered(ring_[markIndex]);
  const size_t listed = declaredLost_.size();
  // Unmarked records move towards the tail, so that the released slots
  // form the head.
  size_t write = span;
  size_t released = 0;
  for (size_t offset = span; offset-- > 0;) {
    SendRecord& record = ring_[(head + offset) % ring_.Slots()];
    if (record.SelectivelyAcked()) {
      noteDelivered(record);
      record.buffer.Release();
      ++released;
      continue;
    }
    if (record.transmissions > 0 && lost(record)) {
      record.flags |= SendRecord::kDeclaredLost;
      declaredLost_.push_back(record.sequence);
    }
    if (--write != offset) ring_[(head + write) % ring_.Slots()] = std::move(record);
  }
  std::reverse(declaredLost_.begin() + static_cast<std::ptrdiff_t>(listed), declaredLost_.end());
  if (released == 0) return;
  ring_.Head().store((head + released) % ring_.Slots(), std::memory_order_release);
  inFlight_ = inFlight_ > released ? inFlight_ - released : 0;
  ack_.fetch_add(released, std::memory_order_relaxed);
}

void SendQueue::ReleaseAll() {
  SharedSpinGuard guard(ring_.Guard());
  if (ring_.Count() == 0) return;
  ReleaseBefore(ring_.Tail().load(std::memory_order_acquire), INT64_MAX);
  sackMarkSet_ = false;
}

void SendQueue::RefreshRtt(int64_t nowMs) {
  const TimeTrack::Value value = tracker_.Update(nowMs);
  rtt_.average.store(value.average, std::memory_order_relaxed);
  rtt_.maximum.store(value.largest, std::memory_order_relaxed);
  const uint64_t average = value.average;
  const uint64_t maximum = value.largest;
  const auto margin = static_cast<uint64_t>(std::max<int64_t>(0, rtoMarginUs_));
  if (maximum >= 2 * average) {
    rto_ = std::max(static_cast<uint32_t>((maximum * 1000 + 2 * margin) / 1000), kLeastRtoMs);
    return;
  }
  // Never below the longest round trip just seen: a timeout shorter than
  // that resends what is still on its way, the copies queue behind it on a
  // busy link, the round trips grow past the timeout again, and their
  // samples are lost to the resends, so that on a lossy link at its rate
  // half of what went out went twice.
  const auto fromAverage =
      static_cast<uint64_t>(std::floor(static_cast<double>(average) * 1000 * 1.2));
  rto_ = std::max(static_cast<uint32_t>((std::max(maximum * 1000, fromAverage) + margin) / 1000),
                  kLeastRtoMs);
}

void SendQueue::OnControlPacket(int64_t nowUs, const uint8_t* packet, size_t length) {
  if (length < kHeaderSize || !IsUtp3Datagram(packet, length)) return;
  const int64_t nowMs = SendQueueMs(nowUs);
  // The time since the queue was made also counts the peer's accept and the
  // owner's first write, often a second on a path of a millisecond: as a
  // primary sample it would hold the largest value, and with it the
  // retransmission timeout and every wait for a lost packet, for the whole
  // track period. It answers only until a packet's own sample comes.
  if (firstAckPending_) {
    const int64_t sample =
        std::clamp<int64_t>(nowMs - createdMs_, 0, static_cast<int64_t>(config_.rttTrackPeriod));
    tracker_.AddSample(TimeTrack::kBuckets - 1, static_cast<uint32_t>(sample));
    firstAckPending_ = false;
  }
  const PacketHeader header = PacketHeader::Read(packet);
  ReportRecords reports{};
  SharedSpinGuard guard(ring_.Guard());
  switch (header.Type()) {
    case PktType::Ack:
      // The number is the highest the peer holds with nothing missing before
      // it: that packet is delivered too.
      ReleaseAcked(header.HighSequence() + 1, nowMs);
      controller_.OnReports(reports.data(), ReadReports(packet, header, reports));
      break;
    case PktType::SackBitmap:
    case PktType::SackRle:
    case PktType::SackBloom:
    case PktType::SackRleLast:
      ApplySelective(header, packet, nowMs);
      controller_.OnReports(reports.data(), ReadReports(packet, header, reports));
      break;
    case PktType::Reset:
      ReleaseBefore(ring_.Tail().load(std::memory_order_acquire), INT64_MAX);
      sackMarkSet_ = false;
      break;
    default:
      break;
  }
  RefreshRtt(nowMs);
}

void SendQueue::ScheduleResend(uint32_t sequence, int64_t dueMs) {
  firstUnsent_ = sequence + 1;
  if (schedule_.full() && scheduleMax_ < kLargestSchedule) {
    scheduleMax_ = std::min(scheduleMax_ * 2, kLargestSchedule);
    schedule_.set_capacity(decltype(schedule_)::capacity_type(scheduleMax_, kScheduleStart));
  }
  schedule_.push_back({dueMs, sequence});
}

std::pair<uint32_t, uint32_t> SendQueue::DueSequence(int64_t nowMs) const {
  uint32_t due = resendBoundary_;
  for (const auto& [time, sequence] : schedule_) {
    if (time > nowMs) break;
    due = sequence;
  }
  return {due, resendBoundary_};
}

int64_t SendQueue::NextSendMs(int64_t nowMs) const {
  SharedSpinGuard guard(ring_.Guard());
  if (!declaredLost_.empty() ||
      FindIndex(firstUnsent_) != ring_.Tail().load(std::memory_order_acquire))
    return nowMs;
  const int64_t scheduled = schedule_.empty() ? INT64_MAX : schedule_.front().first;
  return std::min(nextScanTime_, scheduled);
}

void SendQueue::AdvanceResendBoundary(uint32_t sequence) {
  resendBoundary_ = sequence + 1;
  while (!schedule_.empty() && SequenceNumber::IsBefore(schedule_.front().second, resendBoundary_))
    schedule_.pop_front();
}

void SendQueue::RunTimeout(int64_t nowUs) {
  const int64_t nowMs = SendQueueMs(nowUs);
  const size_t tail = ring_.Tail().load(std::memory_order_acquire);
  for (size_t i = ring_.Head().load(std::memory_order_relaxed); i != tail; i = NextIndex(i)) {
    SendRecord& record = ring_[i];
    if (record.transmissions == 0) continue;
    record.transmissions = 2;
    record.time = nowMs;
    record.resendLeadMs = 0;
  }
  inFlight_ = 0;
  lastRecountUs_ = nowUs;
  controller_.OnTimeout(nowUs);
  nextScanTime_ = nowMs;
  resendBoundary_ = firstUnsent_;
  schedule_.clear();
  // Every record sent is due now: the scan resends them in order.
  declaredLost_.clear();
}

int64_t SendQueue::NextRecountUs() const {
  const int64_t averageUs =
      static_cast<int64_t>(rtt_.average.load(std::memory_order_relaxed)) * 1000;
  return lastRecountUs_ + std::max<int64_t>(100000, 2 * averageUs);
}

void SendQueue::Recount(int64_t nowUs) {
  if (nowUs < NextRecountUs()) return;
  lastRecountUs_ = nowUs;
  const int64_t nowMs = SendQueueMs(nowUs);
  uint64_t inFlight = 0;
  const size_t tail = ring_.Tail().load(std::memory_order_acquire);
  for (size_t i = ring_.Head().load(std::memory_order_relaxed); i != tail; i = NextIndex(i)) {
    const SendRecord& record = ring_[i];
    if (record.transmissions == 0) break;
    if (record.transmissions == 1 ? record.time > nowMs - rto_ : record.time > nowMs) ++inFlight;
  }
  inFlight_ = inFlight;
}

// The queue grows to sendBufOverCwndFactor times the window the rate
// controller allows in flight: enough to keep that window full while the
// writer refills it, and no more, whatever the file behind it.
void SendQueue::GrowSendBuffer(const RateController::Output& output) {
  const double target =
      std::max<double>(static_cast<double>(output.window) * config_.sendBufOverCwndFactor,
                       config_.initialSendBufPkts);
  const uint64_t current = sendBufferCapacity_.load(std::memory_order_relaxed);
  if (target >= config_.maxSendBufPkts)
    sendBufferCapacity_.store(config_.maxSendBufPkts, std::memory_order_relaxed);
  else if (target > static_cast<double>(current))
    sendBufferCapacity_.store(static_cast<uint64_t>(target), std::memory_order_relaxed);
}

void SendQueue::PlanSend(int64_t nowUs, SendPlan& plan) {
  plan.guard.reset();
  static_cast<SendPlanFigures&>(plan) = SendPlanFigures();
  plan.guard.emplace(ring_.Guard());
  const int64_t nowMs = SendQueueMs(nowUs);
  plan.nowMs = nowMs;
  const size_t head = ring_.Head().load(std::memory_order_relaxed);
  plan.headIndex = head;
  const size_t count = CountBetween(head, ring_.Tail().load(std::memory_order_acquire));
  if (count == 0) return;
  if (timeoutPending_.exchange(false, std::memory_order_acq_rel))
    RunTimeout(nowUs);
  else
    Recount(nowUs);
  plan.output = controller_.GetOutput(count, nowUs, inFlight_);
  plan.passBudget =
      static_cast<uint64_t>(static_cast<float>(plan.output.pacingAllowance) * budgetFactor_);
  GrowSendBuffer(plan.output);
  if (plan.output.windowRoom == 0) cwfull_.fetch_add(1, std::memory_order_relaxed);
  if (plan.output.pacingAllowance == 0) {
    controller_.OnSent(plan.output.periodId, 0, 0, nowUs);
    return;
  }
  plan.pacingAllowance = static_cast<uint32_t>(plan.output.pacingAllowance);
  plan.periodId = plan.output.periodId;
  plan.highestSendable = ring_[head].sequence + static_cast<uint32_t>(std::min<uint64_t>(
                                                    config_.maxSendBufPkts, SpanBound()));
  plan.boundaryIndex = FindIndex(resendBoundary_);
  plan.resendDue = nowMs + rto_;
  plan.allowanceOverRoom = plan.output.pacingAllowance > plan.output.windowRoom
                               ? plan.output.pacingAllowance - plan.output.windowRoom
                               : 0;
  if (nowMs >= nextScanTime_) {
    plan.scan = true;
    plan.scanFirst = head;
    const size_t before =
        plan.boundaryIndex >= head ? plan.boundaryIndex - head : ring_.Slots() - head;
    // Every record before the boundary: the transmit step stops once the
    // allowance is spent. Bounded by the allowance, a pass after a timeout
    // looked only at the first records, which an earlier pass had resent, and
    // a backlog crept out a few packets per retransmission timeout.
    plan.scanCount = before;
    if (plan.boundaryIndex == head) nextScanTime_ = INT64_MAX;
  }
}

void SendQueue::CountPass(uint32_t firstTransmissions, uint32_t scheduled, uint32_t scanned,
                          uint32_t unstamped) {
  passFirst_ += firstTransmissions;
  passScheduled_ += scheduled;
  passScanned_ += scanned;
  passUnstamped_ += unstamped;
}

void SendQueue::OnSent(const RateController::Output& output, bool noRoom, int64_t nowUs) {
  inFlight_ += passFirst_;
  new_.fetch_add(passFirst_, std::memory_order_relaxed);
  tr1_.fetch_add(passScheduled_, std::memory_order_relaxed);
  other_.fetch_add(passScanned_, std::memory_order_relaxed);
  const uint64_t sent = static_cast<uint64_t>(passFirst_) + passScheduled_ + passScanned_;
  const uint64_t stamped = sent - std::min<uint64_t>(sent, passUnstamped_);
  passFirst_ = passScheduled_ = passScanned_ = passUnstamped_ = 0;
  const uint64_t leftover =
      noRoom && output.pacingAllowance > sent ? output.pacingAllowance - sent : 0;
  controller_.OnSent(output.periodId, stamped, leftover, nowUs);
}

void SendQueue::Trim() {
  if (checkFlag_) {
    trimming_ = false;
    if (!IsEmpty()) return;
    checkFlag_ = false;
    if (ring_.Slots() <= static_cast<size_t>(config_.initialSendBufPkts) + 1) return;
    trimming_ = true;
    allocator_.Reset();
  }
  if (!trimming_) return;
  arena_.ReleaseUnusedGradually();
  if (!arena_.IsEmpty()) return;
  if (ring_.Slots() != static_cast<size_t>(config_.initialSendBufPkts) + 1)
    ring_.Resize(static_cast<size_t>(config_.initialSendBufPkts) + 1);
  growthCounter_ = 0;
  lastBlockSize_ = 0;
  trimming_ = false;
}

bool SendQueue::WriteStats(std::ostream& out) {
  const uint64_t fresh = new_.exchange(0), scheduled = tr1_.exchange(0),
                 scanned = other_.exchange(0), acked = ack_.exchange(0), full = cwfull_.exchange(0);
  if (fresh == 0 && scheduled == 0 && scanned == 0 && acked == 0) return false;
  out << " odata={ ";
  const std::pair<const char*, uint64_t> counters[] = {{" new=", fresh},
                                                       {" tr1=", scheduled},
                                                       {" other=", scanned},
                                                       {" ack=", acked},
                                                       {" cwfull=", full}};
  for (const auto& [label, value] : counters)
    if (value != 0) out << label << value;
  out << " infl=" << inFlight_ << " cnt=" << Count() << " cap=" << RingCapacity() << " rtt={"
      << "max=" << static_cast<int32_t>(rtt_.maximum.load())
      << " avg=" << static_cast<int32_t>(rtt_.average.load())
      << " eMs=" << static_cast<int32_t>(rto_) << "} ctrl={";
  controller_.WriteStats(out);
  out << "} }";
  return true;
}

}  // namespace Utp3
