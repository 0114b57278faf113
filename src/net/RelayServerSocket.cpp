#include "net/RelayServerSocket.h"

#include <cstring>

#include "logging/Log.h"
#include "net/RelayServerIncomingConnection.h"

namespace RelayServer {

Socket::Socket(IncomingConnection* requester, const PeerID& requesterPeer, uint32_t id)
    : id_(id), openedAt_(requester->Second()) {
  a_.link = requester;
  a_.peer = requesterPeer;
}

void Socket::SetSecondSide(IncomingConnection* target, const PeerID& targetPeer) {
  b_.link = target;
  b_.peer = targetPeer;
}

bool Socket::IsSideA(const IncomingConnection* from) const {
  if (from == a_.link) return true;
  if (from != b_.link) ASSERT_FAILED();
  return false;
}

IncomingConnection* Socket::OtherLink(const IncomingConnection* from) const {
  return IsSideA(from) ? b_.link : a_.link;
}

uint64_t Socket::WaitingFor(const IncomingConnection* from) const {
  const IncomingConnection* other = OtherLink(from);
  return QueuedFor(from) + (other != nullptr ? other->OutputBacklog() : 0);
}

bool Socket::NoteTargetHeader(const uint8_t* header) {
  // A second ACCEPT would tell the requester of a second connection.
  if (header[9] == Relay::kAccept) return !accepted_.exchange(true);
  return true;
}

bool Socket::PassesOffer(bool fromA, const uint8_t* header) {
  if (offer_ == nullptr) return true;
  const Socket* winner = offer_->winner.load();
  if (winner == this) return true;
  const uint8_t type = header[9];
  if (fromA) {
    // The requester's client writes no DATA before it sees an ACCEPT: what
    // comes before one has no target yet and is dropped.
    return type == Relay::kConnect || type == Relay::kClose;
  }
  if (winner != nullptr || type != Relay::kAccept) return false;
  if (!offer_->winner.compare_exchange_strong(winner, this)) return false;
  return OnWon();
}

bool Socket::OnWon() {
  return a_.link->AdoptOffer(Relay::ConnectionID{b_.peer, id_}, shared_from_this());
}

bool Socket::RewriteHeader(const Side& own, Side& other, uint8_t* header) {
  if (header[9] == Relay::kData) {
    if (!other.dataHeaderValid) {
      Relay::WriteHeaderPeer(header, own.peer);
      std::memcpy(other.dataHeader, header, Relay::PacketHeader::kSize);
      other.dataHeaderValid = true;
    }
    return false;
  }
  Relay::WriteHeaderPeer(header, own.peer);
  return true;
}

uint8_t* Socket::OnHeader(IncomingConnection* from, uint8_t* header) {
  // A write to the other side may end a link (a flush it sets off fails
  // one) and this joint with it: the joint lives until the call returns.
  const std::shared_ptr<Socket> hold = shared_from_this();
  const bool fromA = IsSideA(from);
  Side& own = fromA ? a_ : b_;
  Side& other = fromA ? b_ : a_;
  if (!fromA && !NoteTargetHeader(header)) return header;
  if (!PassesOffer(fromA, header)) return header;
  if (RewriteHeader(own, other, header) && other.link != nullptr) {
    other.link->Write(std::span<const uint8_t>(header, Relay::PacketHeader::kSize),
                      from->GetParty());
  }
  return header;
}

void Socket::OnData(IncomingConnection* from, std::span<const uint8_t> bytes) {
  if (!Carries()) return;
  // The payload's write follows its header's, which may end this joint.
  const std::shared_ptr<Socket> hold = shared_from_this();
  Side& other = IsSideA(from) ? b_ : a_;
  if (other.link == nullptr || !other.dataHeaderValid) return;
  Relay::WriteHeaderLength(other.dataHeader,
                           static_cast<uint32_t>(bytes.size() + Relay::PacketHeader::kSize));
  other.link->Write(std::span<const uint8_t>(other.dataHeader, Relay::PacketHeader::kSize),
                    from->GetParty());
  other.link->Write(bytes, from->GetParty());
}

void Socket::OnCloseHeader(IncomingConnection* from, uint8_t* header) {
  const std::shared_ptr<Socket> hold = shared_from_this();
  const Relay::ConnectionID senderKey = Relay::PacketHeader::Read(header).Key();
  const bool fromA = IsSideA(from);
  const bool refused = !fromA && !WasAccepted();
  if (refused) refused_.store(true);
  if (!refused) OnHeader(from, header);
  const Side& own = fromA ? a_ : b_;
  IncomingConnection* other = fromA ? b_.link : a_.link;
  const Relay::ConnectionID otherKey{own.peer, id_};
  // The requester offers the CONNECT again only while the key still names
  // this joint (its client has not reused it meanwhile).
  if (refused && offer_ != nullptr && other != nullptr) {
    // One of the offers is refused: the requester's CONNECT waits on the
    // others, or goes on as a refusal when it was the last.
    from->DropSocket(senderKey, this);
    other->OnOfferRefused(otherKey, hold, from);
    return;
  }
  if (other != nullptr) other->DropSocket(otherKey, this);
  from->DropSocket(senderKey, this);
}

}  // namespace RelayServer
