/*
 * Puts arriving packets back in order and hands their bytes to a receiver. RecvQueueWriter places
 * each payload by sequence number into window blocks of 64 packets; MoveReady passes the gapless
 * front of the window on as ranges in a second ring, and Deliver offers those to the receiver,
 * remembering where it stopped. Blocks waiting in the ready ring are counted in readyBlocks_,
 * which Place sets against the bound so that a slow receiver holds back new data.
 */
#include "net/utp3/RecvQueue.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "net/utp3/ContextConfig.h"
#include "net/utp3/OnDemandBlocks.h"
#include "net/utp3/SequenceNumber.h"

namespace Utp3 {

namespace {

constexpr uint64_t kRecvDataBlockSize = 1048576;
// One entry for each packet of a block; 0 stands for a packet of full size.
constexpr size_t kRecvLengthsBytes = 64 * sizeof(int16_t);

// The arenas' first blocks, made with the first data.
constexpr size_t kFirstBlocks = 2;
constexpr uint64_t kDataBlockBytes = 0x20000;
constexpr uint64_t kLengthBlockBytes = 1024;

// One slot more than the blocks wanted, as the ring holds one block fewer than its slots: 256
// packets need 5 slots.
size_t RecvInitialSlots(uint32_t window) {
  return window >= 64 ? window / 64 + 1 : 2;
}

}  // namespace

RecvQueue::RecvQueue(const SocketConfig& config, Memory::MemoryLimit* limit)
    : window_(limit, config.maxRecvBufPkts >= 64 ? config.maxRecvBufPkts / 64 + 1 : 2),
      dataArena_("RecvQueue/data", limit, 0, 0),
      lengthArena_("RecvQueue/length", limit, 0, 0),
      ready_(limit, std::max<size_t>(256, config.maxRecvBufPkts / 64) + 1),
      payload_(static_cast<uint16_t>(
          config.packetSize > kHeaderSize ? config.packetSize - kHeaderSize : 0)),
      commitRun_(config.dispatchQueueRun),
      maxRecvBytes_(config.maxRecvBytes),
      maxBlocks_(config.maxRecvBufPkts >= 64 ? config.maxRecvBufPkts / 64 : 1) {
  const size_t initial = RecvInitialSlots(config.initialRecvBufPkts);
  window_.Resize(initial);
  ready_.Resize(initial);
}

RecvQueue::~RecvQueue() {
  Reset();
}

// The most blocks the window and the ready ring may hold together, from the packet limit and the
// byte limit, but never below 2. With a payload of 1400 a block takes 89600 bytes, so 1048576
// bytes allow 11 blocks.
size_t RecvQueue::BlockBound() const {
  const uint64_t bytes = byteBound_ != nullptr ? byteBound_->load(std::memory_order_relaxed)
                                               : ContextConfig().maxSocketQueueBytes;
  const uint64_t blockBytes = uint64_t{64} * std::max<uint16_t>(payload_, 1);
  return static_cast<size_t>(
      std::max<uint64_t>(2, std::min<uint64_t>(maxBlocks_, bytes / blockBytes)));
}

void RecvQueue::ReleaseReadyBlock() {
  size_t blocks = readyBlocks_.load(std::memory_order_relaxed);
  // A compare-exchange and not a plain subtraction: Reset may have set the count to 0, and an
  // unsigned decrement would then wrap. A failed exchange reloads blocks for the next try.
  while (blocks > 0 &&
         !readyBlocks_.compare_exchange_weak(blocks, blocks - 1, std::memory_order_acq_rel)) {
  }
}

// The rings and cursors give up the arena memory before the arenas are asked to free theirs. The
// sequence state and finished_ are left as they are.
void RecvQueue::Reset() {
  readyBlocks_.store(0, std::memory_order_release);
  window_.Free();
  ready_.Free();
  dataCursor_.Reset();
  lengthCursor_.Reset();
  dataArena_.FreeUnreferenced();
  lengthArena_.FreeUnreferenced();
}

// Adds an empty block at the tail. The tail moves last, so a failure on the way leaves the
// window's contents as they were.
bool RecvQueue::AppendBlock() {
  if (!window_.Grow(window_.Count() + 1)) return false;
  Memory::ArenaSpan data =
      dataCursor_.AllocateFromArena(dataArena_, uint64_t{64} * payload_,
                                    OnDemandBlockSize(dataArena_, kFirstBlocks, kDataBlockBytes));
  if (data.empty()) return false;
  const size_t at = window_.Tail().load(std::memory_order_relaxed);
  const size_t first = window_.Head().load(std::memory_order_relaxed);
  RecvBlock& block = window_[at];
  block = RecvBlock();
  // An empty window starts at the next expected number; otherwise the new block follows the last
  // one: 1001, 1065, 1129.
  const uint32_t base = window_.Between(first, at) == 0
                            ? nextExpected_.load(std::memory_order_relaxed)
                            : window_[(at + window_.Slots() - 1) % window_.Slots()].base + 64;
  block.data = std::move(data);
  block.base = base;
  block.payload = payload_;
  // Release order makes the filled block visible to MoveReady, which reads the tail with acquire.
  window_.Tail().store(window_.Next(at), std::memory_order_release);
  return true;
}

// The base is a copy, while Place counts blocks from the ring's live head. MoveReady advances that
// head, so a writer must not be kept in use across it.
RecvQueueWriter::RecvQueueWriter(RecvQueue& queue) : queue_(&queue) {
  if (queue.Initialised()) {
    windowBase_ = queue.NextExpected();
    windowKnown_ = true;
  }
}

bool RecvQueueWriter::LearnFirstSequence(const PacketHeader& header) {
  if (queue_ == nullptr || queue_->Initialised()) return false;
  windowBase_ = header.sequence + 1;
  windowKnown_ = true;
  // Stored before initialised_, so that the flag is not raised ahead of the number it vouches for.
  queue_->nextExpected_.store(windowBase_, std::memory_order_release);
  queue_->initialised_.store(true, std::memory_order_release);
  return true;
}

bool RecvQueueWriter::Store(RecvBlock& block, uint32_t index, const uint8_t* payload, size_t length,
                            bool fin) {
  // A second copy changes nothing: the first may already be on its way to
  // the owner, and a peer's duplicate need not carry the same bytes.
  if ((block.missing & (uint64_t{1} << index)) == 0) {
    ++placed_;
    return true;
  }
  if (fin || length != block.payload) {
    if (block.lengths.empty()) {
      block.lengths = queue_->lengthCursor_.AllocateFromArena(
          queue_->lengthArena_, kRecvLengthsBytes,
          OnDemandBlockSize(queue_->lengthArena_, kFirstBlocks, kLengthBlockBytes));
      // Without its length entry the packet cannot be kept: it stays
      // missing and comes again.
      if (block.lengths.empty()) return false;
      // The entries must start at 0, or OfferRange would take leftover bytes for short lengths.
      std::memset(block.lengths.data(), 0, kRecvLengthsBytes);
    }
    const int16_t entry = fin ? RecvBlock::kFinLength : static_cast<int16_t>(length);
    std::memcpy(block.lengths.data() + index * sizeof(int16_t), &entry, sizeof(entry));
  }
  if (!fin)
    std::memcpy(block.data.data() + static_cast<size_t>(index) * block.payload, payload, length);
  block.missing &= ~(uint64_t{1} << index);
  ++placed_;
  return true;
}

bool RecvQueueWriter::Place(uint32_t sequence, const uint8_t* payload, size_t length, bool fin) {
  if (queue_ == nullptr || !windowKnown_) return false;
  // Unsigned arithmetic makes one test do for both ends: a sequence before the block's base wraps
  // to a huge number and falls through.
  if (current_ != nullptr && sequence - current_->base < 64) {
    if (Store(*current_, sequence - current_->base, payload, length, fin)) return true;
    ++overflowed_;
    return false;
  }
  // Packets before the base were already passed on, so the copy is reported as accepted and only
  // counted.
  if (SequenceNumber::IsBefore(sequence, windowBase_)) {
    ++below_;
    return true;
  }
  // Appending may move the ring: the cached block is given up first.
  current_ = nullptr;
  RecvQueue& queue = *queue_;
  auto& ring = queue.window_;
  // With a base of 1001, sequence 1130 is 129 on: block 2, whose own base is 1129, index 1.
  const size_t blockNumber = (sequence - windowBase_) / 64;
  // The blocks still waiting for the owner count against the window.
  if (ring.Count() <= blockNumber &&
      blockNumber + 1 + queue.readyBlocks_.load(std::memory_order_acquire) > queue.BlockBound()) {
    ++overflowed_;
    return false;
  }
  // A jump ahead also creates the blocks in between, with their packets missing. If an append
  // fails, those already added stay for later packets.
  while (ring.Count() <= blockNumber) {
    if (!queue.AppendBlock()) {
      ++overflowed_;
      return false;
    }
  }
  RecvBlock& block =
      ring[(ring.Head().load(std::memory_order_relaxed) + blockNumber) % ring.Slots()];
  if (!Store(block, sequence - block.base, payload, length, fin)) {
    ++overflowed_;
    return false;
  }
  current_ = &block;
  if (placed_ == queue.commitRun_) {
    Publish();
    current_ = nullptr;
  }
  return true;
}

bool RecvQueueWriter::PlaceData(const PacketHeader& header, const uint8_t* datagram,
                                size_t length) {
  // An empty payload is refused because its length entry of 0 would read as a full packet, and one
  // above payload_ would run into the next packet's place.
  if (queue_ == nullptr || length <= kHeaderSize || length - kHeaderSize > queue_->payload_) {
    if (queue_ != nullptr) ++overflowed_;
    return false;
  }
  return Place(header.sequence, datagram + kHeaderSize, length - kHeaderSize, false);
}

// The FIN takes a place in the sequence like data, so it reaches the reader after the packets
// before it.
bool RecvQueueWriter::PlaceFin(const PacketHeader& header) {
  return Place(header.sequence, nullptr, 0, true);
}

// Adds the writer's own counts to the shared ones and clears them, so calling it again adds
// nothing twice. queue_ must not be null.
void RecvQueueWriter::Publish() {
  queue_->acc_.fetch_add(placed_, std::memory_order_relaxed);
  queue_->ovr_.fetch_add(overflowed_, std::memory_order_relaxed);
  queue_->und_.fetch_add(below_, std::memory_order_relaxed);
  placed_ = overflowed_ = below_ = 0;
}

// May be called repeatedly; afterwards Place refuses packets, as queue_ is null.
void RecvQueueWriter::Close() {
  if (queue_ == nullptr) return;
  Publish();
  queue_ = nullptr;
  current_ = nullptr;
}

bool RecvQueue::MoveReady(bool* moved) {
  size_t head = window_.Head().load(std::memory_order_relaxed);
  const size_t tail = window_.Tail().load(std::memory_order_acquire);
  bool complete = true;
  size_t done = 0;
  for (size_t i = head; i != tail; i = window_.Next(i)) {
    RecvBlock& block = window_[i];
    // The lowest missing bit is the length of the gapless front: with packets 0, 1, 2 and 4
    // present it is 3, and packet 4 waits. A complete block gives 64.
    const int present = std::countr_zero(block.missing);
    if (present > block.moved) {
      // Without room the rest stays in the window with moved unchanged, so a later call resumes
      // here; the false result tells the caller so.
      if (!ready_.Grow(ready_.Count() + 1)) {
        complete = false;
        break;
      }
      const size_t at = ready_.Tail().load(std::memory_order_relaxed);
      ReadyRange& range = ready_[at];
      range = ReadyRange();
      range.data = block.data.Copy(uint64_t{64} * block.payload);
      if (!block.lengths.empty()) range.lengths = block.lengths.Copy(kRecvLengthsBytes);
      range.payload = block.payload;
      range.start = block.moved;
      range.end = static_cast<uint8_t>(present);
      // A block completed over several batches moves in several ranges, all
      // on its one data span: the window counts the span once.
      if (range.start == 0) readyBlocks_.fetch_add(1, std::memory_order_release);
      block.moved = static_cast<uint8_t>(present);
      ready_.Tail().store(ready_.Next(at), std::memory_order_release);
      if (moved != nullptr) *moved = true;
    }
    // A gap holds back the blocks behind it too, even complete ones.
    if (present < 64) break;
    ++done;
  }
  for (size_t n = 0; n < done; ++n) {
    window_[head] = RecvBlock();
    head = window_.Next(head);
  }
  window_.Head().store(head, std::memory_order_release);
  // Advances by whole blocks only. A partly moved block stays at the head, where its cleared bits
  // still recognise duplicates.
  if (done > 0 && Initialised())
    nextExpected_.store(NextExpected() + static_cast<uint32_t>(64 * done),
                        std::memory_order_release);
  return complete;
}

// Offers the rest of one range; the bytes before a FIN end the stream.
size_t RecvQueue::OfferRange(ReadyRange& range, const Receiver& receiver, bool& stop) {
  const uint8_t* data = range.data.data();
  const size_t payload = range.payload;
  // Returns true if the receiver took the whole stretch. Otherwise it records where to resume:
  // with a payload of 1400, stopping after 3000 bytes gives start 2 and offset 200. Without a
  // receiver the bytes count as taken.
  auto offer = [&](size_t from, size_t to) -> bool {
    if (to <= from) return true;
    const size_t taken =
        receiver ? std::min(receiver(data + from, to - from), to - from) : to - from;
    if (taken == to - from) return true;
    const size_t position = from + taken;
    range.start = static_cast<uint8_t>(position / payload);
    range.offset = static_cast<uint16_t>(position % payload);
    stop = true;
    return false;
  };
  // Packets of full size lie back to back, so the range goes out in a single call.
  if (range.lengths.empty()) {
    if (offer(range.start * payload + range.offset, range.end * payload)) range.start = range.end;
    return 0;
  }
  size_t from = range.start * payload + range.offset;
  for (size_t i = range.start; i < range.end; ++i) {
    int16_t entry;
    std::memcpy(&entry, range.lengths.data() + i * sizeof(int16_t), sizeof(entry));
    // Full packets only lengthen the stretch; a short one ends it. With packet 2 holding 500 bytes
    // among full ones of 1400, the receiver gets bytes 0 to 3300 and then continues at 4200.
    if (entry == 0) continue;
    if (entry == RecvBlock::kFinLength) {
      // If the receiver does not take the bytes before the FIN, finished_ stays unset and the next
      // Deliver tries again.
      if (!offer(from, i * payload)) return 0;
      finished_ = true;
      stop = true;
      return 0;
    }
    const size_t shortEnd = i * payload + static_cast<size_t>(entry);
    if (!offer(from, shortEnd)) return 0;
    from = (i + 1) * payload;
  }
  if (offer(from, range.end * payload)) range.start = range.end;
  return 0;
}

RecvQueue::Delivery RecvQueue::Deliver(const Receiver& receiver) {
  Delivery delivery;
  if (!finished_ && payload_ > 0) {
    SharedSpinGuard guard(ready_.Guard());
    // Limits the ranges handled in one call: 1048576 bytes at a payload of 1400 give 12. What
    // remains is reported in dataLeft.
    size_t budget = (maxRecvBytes_ / payload_) / 64 + 1;
    size_t head = ready_.Head().load(std::memory_order_relaxed);
    const size_t tail = ready_.Tail().load(std::memory_order_acquire);
    bool stop = false;
    while (head != tail && budget-- > 0 && !stop) {
      ReadyRange& range = ready_[head];
      OfferRange(range, receiver, stop);
      if (range.start < range.end && !finished_) break;
      // The counterpart of the count in MoveReady: a block is added with its range from 0 and
      // given back with the one ending at 64, or when the stream finishes.
      if (range.end == 64 || finished_) ReleaseReadyBlock();
      range.data.Release();
      range.lengths.Release();
      head = ready_.Next(head);
    }
    ready_.Head().store(head, std::memory_order_release);
    delivery.dataLeft = !finished_ && head != tail;
  }
  delivery.finished = finished_;
  return delivery;
}

bool RecvQueue::WriteStats(std::ostream& out) {
  // The exchange resets the counters, so the figures cover the time since the last call; with all
  // three at 0 nothing is written.
  const uint64_t ovr = ovr_.exchange(0), und = und_.exchange(0), acc = acc_.exchange(0);
  size_t wnd, cap;
  {
    SharedSpinGuard guard(window_.Guard());
    wnd = window_.Count() * 64;
    cap = (window_.Slots() - 1) * 64;
  }
  if (ovr == 0 && und == 0 && acc == 0) return false;
  out << " idata={ wnd=" << wnd << " cap=" << cap;
  if (ovr != 0) out << " ovr=" << ovr;
  if (und != 0) out << " und=" << und;
  if (acc != 0) out << " acc=" << acc;
  out << " }";
  return true;
}

}  // namespace Utp3
