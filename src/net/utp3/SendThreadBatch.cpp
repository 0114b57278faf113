/*
 * Queues packets for batched sends through a ring shared by a filling thread and a sending thread.
 * Append writes at a private tail, Publish moves the shared tail up to it, and PendingRun and
 * Consumed take slots from the head. Block references follow the packets: Append counts them,
 * SettleOpenRecord takes them in bulk, and ReleaseSent drops them as the sent counter grows.
 */
#include "net/utp3/SendThreadBatch.h"

#include <algorithm>
#include <new>

#include "net/utp3/threads/SendThreadSignal.h"

namespace Utp3 {

// Clamps one thread's share of the speed limit to 50..500, a share of 0 counting as 500, then
// multiplies by the buffer factor: 1200 packets over 4 threads with factor 2 give 300 * 2 = 600
// slots.
size_t SendThreadBatch::SlotCount(const SocketConfig& socketConfig,
                                  const ContextConfig& contextConfig) {
  const uint32_t threads = std::max<uint32_t>(1, contextConfig.maxSendThreads);
  const uint32_t perThread = socketConfig.speedLimitPackets / threads;
  uint32_t rate = perThread;
  if (perThread == 0 || perThread > 500)
    rate = 500;
  else if (perThread < 50)
    rate = 50;
  return static_cast<size_t>(contextConfig.mmsgBufferFactor) * rate;
}

// Speeds outside 1..500 keep the rate of 500000. Speed 200 gives 200000; a duration of 2000 then
// makes t 400, and a buffer factor of 4 makes the limit 100. The result is at least 1, since with
// 0 PendingRun would report a filled ring as empty.
uint64_t SendThreadBatch::PerCallLimit(const ContextConfig& contextConfig) {
  const uint16_t speed = contextConfig.speedPerWorker;
  uint64_t r = 500000;
  if (speed >= 1 && speed <= 49)
    r = 50000;
  else if (speed >= 50 && speed <= 500)
    r = std::max<uint64_t>(1, speed * 1000ull);
  const auto t = static_cast<uint64_t>(static_cast<double>(contextConfig.expectedSendDuration) /
                                       1e6 * static_cast<double>(r));
  if (t <= 1) return 1;
  const uint64_t limit = t / std::max<uint64_t>(1, contextConfig.mmsgBufferFactor);
  return limit <= 1 ? 1 : limit;
}

SendThreadBatch::SendThreadBatch(const SocketConfig& socketConfig,
                                 const ContextConfig& contextConfig, const SockAddr& peer,
                                 SendThreadSignal* signal, Memory::MemoryLimit* limit)
    : peer_(peer),
      config_(socketConfig),
      perCallLimit_(PerCallLimit(contextConfig)),
      signal_(signal) {
  const size_t n = SlotCount(socketConfig, contextConfig);
  if (n > 0) storage_ = Memory::AllocArenaBlock("circularBuffer", limit, (n + 1) * sizeof(mmsghdr));
  // Without storage capacity_ stays 1: FreeSlots is then 0, Append refuses, and the modulo still
  // has a nonzero divisor.
  if (storage_ == nullptr) return;
  // One slot stays unused, because equal head and tail mean an empty ring.
  capacity_ = n + 1;
  lastIndex_ = n;
  slots_ = reinterpret_cast<mmsghdr*>(storage_->data());
  // Sized before the headers take pointers into it; a later reallocation would leave msg_iov
  // dangling.
  iovecs_.resize(capacity_);
  const socklen_t nameLength = peer_.Family() == AF_INET ? 16 : peer_.Family() == AF_INET6 ? 28 : 0;
  for (uint64_t i = 0; i < capacity_; ++i) {
    mmsghdr& slot = *new (&slots_[i]) mmsghdr{};
    slot.msg_hdr.msg_name = &peer_;
    slot.msg_hdr.msg_namelen = nameLength;
    slot.msg_hdr.msg_iov = &iovecs_[i];
    slot.msg_hdr.msg_iovlen = 1;
  }
}

SendThreadBatch::~SendThreadBatch() {
  Discard();
  // Appended but unpublished packets are not covered by Discard; settling turns their count into
  // held references, which the loop below drops.
  SettleOpenRecord();
  for (BlockReference& reference : blocks_) reference.block->DropReferences(reference.held);
  blocks_.clear();
  if (storage_ != nullptr) Memory::FreeArenaBlock(storage_);
}

size_t SendThreadBatch::Queued() const {
  // Adding capacity_ first keeps the unsigned difference from wrapping: tail 2, head 8 and
  // capacity 10 give 4.
  return (tail_.load(std::memory_order_acquire) + capacity_ -
          head_.load(std::memory_order_acquire)) %
         capacity_;
}

bool SendThreadBatch::Holds(const uint8_t* data) const {
  // The head moves only after the send call has taken the packets: a packet
  // still being read lies between it and the tail.
  for (uint64_t i = head_.load(std::memory_order_acquire); i != pendingTail_;
       i = i == lastIndex_ ? 0 : i + 1)
    if (iovecs_[i].iov_base == data) return true;
  return false;
}

size_t SendThreadBatch::FreeSlots() const {
  const uint64_t used =
      (pendingTail_ + capacity_ - head_.load(std::memory_order_acquire)) % capacity_;
  return capacity_ - 1 - used;
}

bool SendThreadBatch::Append(const uint8_t* data, size_t length, Memory::ArenaBlock* block) {
  if (FreeSlots() == 0) return false;
  iovecs_[pendingTail_].iov_base = const_cast<uint8_t*>(data);
  iovecs_[pendingTail_].iov_len = length;
  if (block != nullptr) {
    if (!blocks_.empty() && blocks_.back().block == block) {
      ++blocks_.back().toAdd;
    } else {
      // Settles the previous run first, so that only the last record can have a nonzero toAdd.
      SettleOpenRecord();
      blocks_.push_back({block, 1, 0});
    }
  }
  pendingTail_ = pendingTail_ == lastIndex_ ? 0 : pendingTail_ + 1;
  return true;
}

// The references counted for the packets of the newest run become the
// block's before the send thread can see them.
void SendThreadBatch::SettleOpenRecord() {
  if (blocks_.empty() || blocks_.back().toAdd == 0) return;
  blocks_.back().block->AddReferences(blocks_.back().toAdd);
  blocks_.back().held += blocks_.back().toAdd;
  blocks_.back().toAdd = 0;
}

void SendThreadBatch::Publish() {
  SettleOpenRecord();
  if (pendingTail_ == tail_.load(std::memory_order_relaxed)) return;
  // Pairs with the acquire load in PendingRun: a sender that sees the new tail also sees the slots
  // Append wrote.
  tail_.store(pendingTail_, std::memory_order_release);
  if (signal_ != nullptr) signal_->Wake();
}

bool SendThreadBatch::FillFromAckQueue(AckCursor& cursor, uint64_t& byteBudget) {
  if (cursor.buffer == nullptr || cursor.index >= cursor.buffer->count) return false;
  ReleaseSent();
  size_t limit = config_.dispatchQueueRun;
  while (limit > 0 && cursor.index < cursor.buffer->count && FreeSlots() > 0) {
    const AckPacketEntry& entry = cursor.buffer->entries[cursor.index];
    // A packet over the budget stays at the cursor and ends the run, so order is kept and the call
    // can return true with nothing taken.
    if (entry.length > byteBudget) break;
    byteBudget -= entry.length;
    Memory::ArenaBlock* block =
        entry.span.kind() == Memory::ArenaSpan::kArenaSlice ? entry.span.block() : nullptr;
    Append(entry.data, entry.length, block);
    ++cursor.index;
    --limit;
  }
  Publish();
  return true;
}

void SendThreadBatch::ReleaseSent() {
  // k is what was sent since the last call, spent from the oldest record on: with held counts 3
  // and 5 and k 4, the first record goes and the second keeps 4. A record with toAdd outstanding
  // stays, even at held 0, for SettleOpenRecord.
  uint64_t k = sent_.load(std::memory_order_acquire) - released_;
  released_ += k;
  size_t cleared = 0;
  for (BlockReference& reference : blocks_) {
    if (k == 0) break;
    if (static_cast<uint64_t>(reference.held) <= k && reference.toAdd == 0) {
      reference.block->DropReferences(reference.held);
      k -= static_cast<uint64_t>(reference.held);
      ++cleared;
      continue;
    }
    const auto drop =
        static_cast<int64_t>(std::min<uint64_t>(k, static_cast<uint64_t>(reference.held)));
    reference.block->DropReferences(drop);
    reference.held -= drop;
    break;
  }
  blocks_.erase(blocks_.begin(), blocks_.begin() + static_cast<std::ptrdiff_t>(cleared));
}

mmsghdr* SendThreadBatch::PendingRun(size_t& count) {
  const uint64_t head = head_.load(std::memory_order_relaxed);
  const uint64_t tail = tail_.load(std::memory_order_acquire);
  // A wrapped run stops at the end of the array: head 8, tail 2 and capacity 10 give 2 slots, and
  // the next call starts at 0.
  const uint64_t contiguous = tail >= head ? tail - head : capacity_ - head;
  count = static_cast<size_t>(std::min(contiguous, perCallLimit_));
  return count == 0 ? nullptr : &slots_[head];
}

void SendThreadBatch::Consumed(size_t count) {
  const uint64_t head = head_.load(std::memory_order_relaxed);
  // Pairs with the acquire load in FreeSlots, so a slot is refilled only after the sender is done
  // with it.
  head_.store((head + count) % capacity_, std::memory_order_release);
  sent_.fetch_add(count, std::memory_order_acq_rel);
}

// Loops because PendingRun caps each run. It moves the head, so the send thread must not be using
// the batch meanwhile.
void SendThreadBatch::Discard() {
  for (size_t count = 0; PendingRun(count) != nullptr;) Consumed(count);
  ReleaseSent();
}

void SendThreadBatch::SetPeerPort(uint16_t port) {
  peer_.SetPort(port);
}

}  // namespace Utp3
