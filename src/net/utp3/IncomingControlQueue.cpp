#include "net/utp3/IncomingControlQueue.h"

#include <algorithm>
#include <new>

#include "net/utp3/PacketHeader.h"
#include "net/utp3/SequenceNumber.h"

namespace Utp3 {

namespace {

// Which of the queued acknowledgements still say something: met newest
// first, a cumulative or last-selective one only when its high is beyond
// every newer one's, a partial selective one when it reaches below or above
// what newer partial ones covered and not below a newer cumulative high.
class AckObsolescence {
 public:
  bool Pass(const PacketHeader& header) {
    switch (header.Type()) {
      case PktType::Ack:
      case PktType::SackRleLast:
        if (haveHigh_ && !SequenceNumber::IsAfter(header.HighSequence(), high_)) return false;
        high_ = header.HighSequence();
        haveHigh_ = true;
        return true;
      case PktType::SackBitmap:
      case PktType::SackRle:
      case PktType::SackBloom: {
        const uint32_t low = header.sequence;
        const uint32_t high = header.HighSequence();
        bool pass;
        if (!haveRange_) {
          rangeLow_ = low;
          rangeHigh_ = high;
          haveRange_ = true;
          pass = true;
        } else if (SequenceNumber::IsBefore(low, rangeLow_)) {
          rangeLow_ = low;
          if (SequenceNumber::IsAfter(high, rangeHigh_)) rangeHigh_ = high;
          pass = true;
        } else if (SequenceNumber::IsAfter(high, rangeHigh_)) {
          rangeHigh_ = high;
          pass = true;
        } else {
          pass = false;
        }
        return pass && !(haveHigh_ && SequenceNumber::IsBefore(low, high_));
      }
      case PktType::Reset:
        return true;
      default:
        return false;
    }
  }

 private:
  bool haveHigh_ = false;
  uint32_t high_ = 0;
  bool haveRange_ = false;
  uint32_t rangeLow_ = 0;
  uint32_t rangeHigh_ = 0;
};

}  // namespace

IncomingControlQueue::IncomingControlQueue(const SocketConfig& config, Memory::MemoryLimit* limit)
    : limit_(limit), maxSlots_(static_cast<size_t>(config.maxRecvBufPkts) + 1) {
  slots_ = static_cast<size_t>(config.initialRecvBufPkts) + 1;
  storage_ = Memory::AllocArenaBlock("circularBuffer", limit_, slots_ * sizeof(AckIncomingPacket));
  if (storage_ == nullptr) {
    slots_ = 1;
    return;
  }
  entries_ = reinterpret_cast<AckIncomingPacket*>(storage_->data());
  for (size_t i = 0; i < slots_; ++i) new (&entries_[i]) AckIncomingPacket();
}

IncomingControlQueue::~IncomingControlQueue() {
  if (entries_ == nullptr) return;
  for (size_t i = 0; i < slots_; ++i) entries_[i].~AckIncomingPacket();
  Memory::FreeArenaBlock(storage_);
}

size_t IncomingControlQueue::Count() const {
  SharedSpinGuard guard(&guard_);
  return (tail_.load(std::memory_order_acquire) + slots_ - head_.load(std::memory_order_acquire)) %
         slots_;
}

bool IncomingControlQueue::Grow() {
  const size_t newSlots = entries_ == nullptr ? 2 : std::min(slots_ * 2, maxSlots_);
  if (newSlots <= slots_) return false;
  Memory::ArenaBlock* storage =
      Memory::AllocArenaBlock("circularBuffer", limit_, newSlots * sizeof(AckIncomingPacket));
  if (storage == nullptr) return false;
  auto* entries = reinterpret_cast<AckIncomingPacket*>(storage->data());
  for (size_t i = 0; i < newSlots; ++i) new (&entries[i]) AckIncomingPacket();
  SharedSpinGuard shared(&guard_);
  ExclusiveSpinGuard exclusive(&guard_);
  size_t count = 0;
  if (entries_ != nullptr) {
    const size_t tail = tail_.load(std::memory_order_relaxed);
    for (size_t i = head_.load(std::memory_order_relaxed); i != tail; i = (i + 1) % slots_)
      entries[count++] = std::move(entries_[i]);
    for (size_t i = 0; i < slots_; ++i) entries_[i].~AckIncomingPacket();
    Memory::FreeArenaBlock(storage_);
  }
  entries_ = entries;
  storage_ = storage;
  slots_ = newSlots;
  head_.store(0, std::memory_order_release);
  tail_.store(count, std::memory_order_release);
  return true;
}

bool IncomingControlQueue::Push(AckIncomingPacket packet) {
  size_t tail = tail_.load(std::memory_order_relaxed);
  if ((tail + 1) % slots_ == head_.load(std::memory_order_acquire) || entries_ == nullptr) {
    if (!Grow()) return false;
    tail = tail_.load(std::memory_order_relaxed);
  }
  entries_[tail] = std::move(packet);
  tail_.store((tail + 1) % slots_, std::memory_order_release);
  return true;
}

size_t IncomingControlQueue::ProcessAcks(const PassOn& passOn) {
  SharedSpinGuard guard(&guard_);
  const size_t head = head_.load(std::memory_order_relaxed);
  const size_t tail = tail_.load(std::memory_order_acquire);
  if (head == tail) return 0;
  AckObsolescence obsolescence;
  size_t passed = 0;
  for (size_t i = tail; i != head;) {
    i = (i + slots_ - 1) % slots_;
    AckIncomingPacket& packet = entries_[i];
    if (packet.length >= kHeaderSize && obsolescence.Pass(PacketHeader::Read(packet.data))) {
      passOn(packet.data, packet.length);
      ++passed;
    }
    packet = AckIncomingPacket();
  }
  head_.store(tail, std::memory_order_release);
  uint64_t largest = largestBatch_.load(std::memory_order_relaxed);
  while (passed > largest && !largestBatch_.compare_exchange_weak(largest, passed)) {
  }
  return passed;
}

bool IncomingControlQueue::WriteStats(std::ostream& out) {
  const uint64_t largest = largestBatch_.exchange(0, std::memory_order_relaxed);
  if (largest == 0) return false;
  out << " iackGrp=" << largest;
  return true;
}

}  // namespace Utp3
