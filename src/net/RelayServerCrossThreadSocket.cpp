#include "net/RelayServerCrossThreadSocket.h"

#include <array>
#include <cstring>
#include <utility>

#include "logging/Log.h"
#include "net/RelayServerIncomingConnection.h"

namespace RelayServer {

CrossThreadSocket::CrossThreadSocket(IncomingConnection* requester, const PeerID& requesterPeer,
                                     uint32_t id)
    : Socket(requester, requesterPeer, id) {
  sideA_.link = requester;
  sideA_.peer = requesterPeer;
  sideB_.from = requester->GetParty();
}

CrossThreadSocket::~CrossThreadSocket() {
  ClearQueue(sideA_);
  ClearQueue(sideB_);
}

void CrossThreadSocket::SetSecondSide(IncomingConnection* target, const PeerID& targetPeer) {
  sideB_.link = target;
  sideB_.peer = targetPeer;
  sideA_.from = target->GetParty();
}

CrossThreadSocket::CTSide& CrossThreadSocket::Own(const IncomingConnection* from) {
  if (from == sideA_.link) return sideA_;
  if (from != sideB_.link) ASSERT_FAILED();
  return sideB_;
}

CrossThreadSocket::CTSide& CrossThreadSocket::Other(const IncomingConnection* from) {
  return &Own(from) == &sideA_ ? sideB_ : sideA_;
}

IncomingConnection* CrossThreadSocket::OtherLink(const IncomingConnection* from) const {
  return const_cast<CrossThreadSocket*>(this)->Other(from).link;
}

uint8_t* CrossThreadSocket::OnHeader(IncomingConnection* from, uint8_t* header) {
  CTSide& other = Other(from);
  if (&other == &sideA_ && !NoteTargetHeader(header)) return header;
  if (!PassesOffer(&other == &sideB_, header)) return header;
  if (!RewriteHeader(Own(from), other, header)) return header;
  QueueCopy(from, other, std::span<const uint8_t>(header, Relay::PacketHeader::kSize));
  PostWriteTask(other);
  return header;
}

bool CrossThreadSocket::OnWon() {
  // The ACCEPT is written on the requester's thread once its map names this
  // joint, and only if the requester has not withdrawn the offer meanwhile.
  // Whatever the target sends next is queued behind it: the requester's
  // thread runs posted functions in posting order. The requester outlives
  // the post: it holds this joint until the target's thread has let it go.
  IncomingConnection* requester = sideA_.link;
  std::shared_ptr<Socket> hold = shared_from_this();
  const Relay::ConnectionID key{sideB_.peer, GetId()};
  std::shared_ptr<Party> from = sideA_.from;
  requester->RunInNetworkThread([requester, hold, key, from] {
    if (!requester->AdoptOffer(key, hold)) return;
    const std::array<uint8_t, Relay::PacketHeader::kSize> accept =
        Relay::PacketHeader::Control(Relay::kAccept, key);
    requester->Write(std::span<const uint8_t>(accept), from);
  });
  return false;
}

void CrossThreadSocket::OnData(IncomingConnection* from, std::span<const uint8_t> bytes) {
  if (!Carries()) return;
  CTSide& other = Other(from);
  if (!other.dataHeaderValid) return;
  Relay::WriteHeaderLength(other.dataHeader,
                           static_cast<uint32_t>(bytes.size() + Relay::PacketHeader::kSize));
  QueueCopy(from, other, std::span<const uint8_t>(other.dataHeader, Relay::PacketHeader::kSize));
  QueueCopy(from, other, bytes);
  PostWriteTask(other);
}

void CrossThreadSocket::OnCloseHeader(IncomingConnection* from, uint8_t* header) {
  const std::shared_ptr<Socket> hold = shared_from_this();
  const Relay::ConnectionID senderKey = Relay::PacketHeader::Read(header).Key();
  CTSide& own = Own(from);
  CTSide& other = Other(from);
  const bool refused = &own == &sideB_ && !WasAccepted();
  if (refused) refused_.store(true);
  if (!refused) OnHeader(from, header);
  from->ReleaseSocket(senderKey, hold);
  if (other.link == nullptr) {
    from->EraseClosingSocket(this);
    return;
  }
  // The other link drops its entry on its thread, then lets from's closing
  // set go on from's thread: the joint dies where the close began.
  std::shared_ptr<IncomingConnection> fromRef = from->shared_from_this();
  const Relay::ConnectionID otherKey{own.peer, GetId()};
  IncomingConnection* otherLink = other.link;
  const bool offered = GetOffer() != nullptr;
  otherLink->RunInNetworkThread([otherLink, fromRef, otherKey, hold, refused, offered] {
    if (refused && offered) {
      // One of the offers is refused (Socket::OnCloseHeader).
      fromRef->RunInNetworkThread([fromRef, hold] { fromRef->EraseClosingSocket(hold.get()); });
      otherLink->OnOfferRefused(otherKey, hold, fromRef.get());
      return;
    }
    otherLink->RemoveSocket(otherKey, fromRef, hold);
  });
}

void CrossThreadSocket::QueueCopy(IncomingConnection* sender, CTSide& side,
                                  std::span<const uint8_t> bytes) {
  PacketSpan span = sender->AllocSpan(bytes.size());
  if (span.data == nullptr) {
    // Without memory the other client would get a broken stream.
    sender->DataPipeRaiseError(DataPipeError(SE_NOT_ENOUGH_MEMORY));
    return;
  }
  std::memcpy(span.data, bytes.data(), bytes.size());
  span.length = bytes.size();
  // Counted now, with its write's cost: the other thread may write it long
  // after.
  if (side.from != nullptr) side.from->Add(span.length + IncomingConnection::kWriteCost);
  Enqueue(side, std::move(span));
}

void CrossThreadSocket::Enqueue(CTSide& side, PacketSpan&& span) {
  side.queuedBytes.fetch_add(span.length, std::memory_order_relaxed);
  constexpr size_t slots = CTSide::kSlots;
  // This thread is the side's only producer: it alone makes the ring.
  PacketSpan* ring = side.ring.load(std::memory_order_relaxed);
  if (ring == nullptr && Carries()) {
    ring = new PacketSpan[slots];
    side.ring.store(ring, std::memory_order_release);
  }
  if (ring != nullptr && side.overflowCount.load(std::memory_order_acquire) == 0) {
    const size_t tail = side.tail.load(std::memory_order_relaxed);
    const size_t next = (tail + 1) % slots;
    if (next != side.head.load(std::memory_order_acquire)) {
      ring[tail] = std::move(span);
      side.tail.store(next, std::memory_order_release);
      return;
    }
  }
  std::lock_guard<std::mutex> hold(side.overflowLock);
  side.overflow.push_back(std::move(span));
  side.overflowCount.fetch_add(1, std::memory_order_release);
}

void CrossThreadSocket::PostWriteTask(CTSide& side) {
  if (side.link == nullptr || side.writeTaskPosted.exchange(true)) return;
  std::shared_ptr<Socket> hold = shared_from_this();
  CTSide* target = &side;
  side.link->RunInNetworkThread([this, hold, target] { RunWriteTask(*target); });
}

void CrossThreadSocket::RunWriteTask(CTSide& side) {
  side.writeTaskPosted.exchange(false);
  if (side.link == nullptr || side.link->GetState() > DataPipe::kReady) {
    ClearQueue(side);
    return;
  }
  // The overflow is noted first: ring entries queued after these overflow
  // entries cannot exist, since the producer uses the ring only while the
  // overflow is empty.
  const size_t overflow = side.overflowCount.load(std::memory_order_acquire);
  constexpr size_t slots = CTSide::kSlots;
  size_t head = side.head.load(std::memory_order_relaxed);
  const size_t tail = side.tail.load(std::memory_order_acquire);
  // Made before the tail first moved, so there once head != tail.
  PacketSpan* ring = side.ring.load(std::memory_order_acquire);
  while (head != tail) {
    PacketSpan span = std::move(ring[head]);
    ring[head] = PacketSpan();
    head = (head + 1) % slots;
    side.head.store(head, std::memory_order_release);
    side.queuedBytes.fetch_sub(span.length, std::memory_order_relaxed);
    side.link->Write(std::move(span), side.from, true);
  }
  for (size_t i = 0; i < overflow; ++i) {
    PacketSpan span;
    {
      std::lock_guard<std::mutex> hold(side.overflowLock);
      span = std::move(side.overflow.front());
      side.overflow.pop_front();
    }
    side.overflowCount.fetch_sub(1, std::memory_order_release);
    side.queuedBytes.fetch_sub(span.length, std::memory_order_relaxed);
    side.link->Write(std::move(span), side.from, true);
  }
}

void CrossThreadSocket::ClearQueue(CTSide& side) {
  constexpr size_t slots = CTSide::kSlots;
  size_t head = side.head.load(std::memory_order_relaxed);
  const size_t tail = side.tail.load(std::memory_order_acquire);
  PacketSpan* ring = side.ring.load(std::memory_order_acquire);
  uint64_t dropped = 0;
  while (head != tail) {
    dropped += ring[head].length + IncomingConnection::kWriteCost;
    ring[head] = PacketSpan();
    head = (head + 1) % slots;
  }
  side.head.store(head, std::memory_order_release);
  std::lock_guard<std::mutex> hold(side.overflowLock);
  for (const PacketSpan& span : side.overflow)
    dropped += span.length + IncomingConnection::kWriteCost;
  if (side.from != nullptr) side.from->Take(dropped);
  side.overflow.clear();
  side.overflowCount.store(0, std::memory_order_release);
  side.queuedBytes.store(0, std::memory_order_relaxed);
}

uint64_t CrossThreadSocket::QueuedFor(const IncomingConnection* from) const {
  const CTSide& other = from == sideA_.link ? sideB_ : sideA_;
  return other.queuedBytes.load(std::memory_order_relaxed);
}

size_t CrossThreadSocket::RingCount(bool sideA) const {
  const CTSide& side = sideA ? sideA_ : sideB_;
  constexpr size_t slots = CTSide::kSlots;
  return (side.tail.load() + slots - side.head.load()) % slots;
}

size_t CrossThreadSocket::OverflowCount(bool sideA) const {
  return (sideA ? sideA_ : sideB_).overflowCount.load();
}

}  // namespace RelayServer
