/*
 * Holds acknowledgement packets between the thread that receives them and the one that acts on
 * them, thinning them out on the way. Push appends at the tail; ProcessAcks reads the tail once,
 * walks backwards from it through a fresh AckObsolescence filter, hands on what passes and then
 * moves the head. Packets pushed during a drain wait for the next one.
 */
#include "net/utp3/IncomingControlQueue.h"

#include <algorithm>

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
        // Highs of 100, 90 and 120 met in this order let 100 and 120 pass and drop 90; an equal
        // high is dropped too.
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
        // If newer packets covered 50 to 80, one of 60 to 70 adds nothing, while one of 40 to 60
        // passes and widens the range to 40 to 80.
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

// One slot more than the packets to hold, because an equal head and tail mean an empty ring.
IncomingControlQueue::IncomingControlQueue(const SocketConfig& config, Memory::MemoryLimit* limit)
    : ring_(limit, static_cast<size_t>(config.maxRecvBufPkts) + 1) {
  ring_.Resize(static_cast<size_t>(config.initialRecvBufPkts) + 1);
}

size_t IncomingControlQueue::Count() const {
  SharedSpinGuard guard(ring_.Guard());
  return ring_.Count();
}

bool IncomingControlQueue::Push(AckIncomingPacket packet) {
  if (ring_.Full() && !ring_.Grow(ring_.Count() + 1)) return false;
  const size_t tail = ring_.Tail().load(std::memory_order_relaxed);
  ring_[tail] = std::move(packet);
  // The release pairs with the acquire load in ProcessAcks, which must not see the new tail before
  // the packet is in its slot.
  ring_.Tail().store(ring_.Next(tail), std::memory_order_release);
  return true;
}

size_t IncomingControlQueue::ProcessAcks(const PassOn& passOn) {
  SharedSpinGuard guard(ring_.Guard());
  const size_t head = ring_.Head().load(std::memory_order_relaxed);
  const size_t tail = ring_.Tail().load(std::memory_order_acquire);
  if (head == tail) return 0;
  AckObsolescence obsolescence;
  size_t passed = 0;
  for (size_t i = tail; i != head;) {
    // Steps back with wrap-around: with 8 slots, head 6 and tail 1 it visits 0, 7 and 6.
    i = (i + ring_.Slots() - 1) % ring_.Slots();
    AckIncomingPacket& packet = ring_[i];
    if (packet.length >= kHeaderSize && obsolescence.Pass(PacketHeader::Read(packet.data))) {
      passOn(packet.data, packet.length);
      ++passed;
    }
    // Gives up the span and with it the bytes, so the pointer handed to passOn holds only during
    // that call.
    packet = AckIncomingPacket();
  }
  // Frees the slots only once all are emptied; done earlier, Push could fill one that is still
  // being read.
  ring_.Head().store(tail, std::memory_order_release);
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
