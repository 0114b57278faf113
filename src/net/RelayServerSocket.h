#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_set>
#include <vector>

#include "core/PeerID.h"
#include "net/RelayPacketHeader.h"
#include "net/util/SockAddr.h"

namespace RelayServer {

class IncomingConnection;
class Socket;
struct Party;

// One CONNECT, offered through a joint to each of several links of its
// target's PeerID: the first target to ACCEPT takes it, the others are
// withdrawn. Anyone may register any PeerID, so a CONNECT cannot wait on one
// silent registrant after another.
//
// Threads: winner on any; the rest on the requester's network thread.
struct Offer {
  // What winner holds once the requester has withdrawn every joint.
  static const Socket* Withdrawn() { return reinterpret_cast<const Socket*>(&kWithdrawnTag); }

  // The requester's key of the CONNECT.
  Relay::ConnectionID key;
  // Null while undecided; the one joint whose target's ACCEPT the requester
  // sees, or Withdrawn().
  std::atomic<const Socket*> winner{nullptr};
  // The joints offered and not yet refused or withdrawn.
  std::vector<std::shared_ptr<Socket>> joints;
  // Serials of every link offered so far (never twice in one CONNECT).
  std::unordered_set<uint64_t> offered;
  // The requester's monotonic milliseconds at the last wave of offers.
  uint64_t waveAtMs = 0;
  // Waves offered so far.
  uint32_t waves = 0;
  // The registration of the PeerID's newest link when a wave found every
  // link offered (requester's thread).
  uint64_t exhaustedAt = 0;
  // The server's places of the extra offers, at most one for each joint
  // beyond the first (under the server's mutex).
  std::vector<uint64_t> places;
  // Its place among the server's unanswered CONNECTs (0: none), and its
  // requester's address, whose share that place counts in (under the
  // server's mutex).
  uint64_t waitingPlace = 0;
  SockAddr waitingParty;

 private:
  static constexpr char kWithdrawnTag = 0;
};

// A joint: one virtual connection between two registered relay clients A
// (the requester) and B. Every packet one client sends for it goes to the
// other with the header's PeerID replaced by the sender's, so that each sees
// the other as the remote end. This form runs on the one network thread of
// both links and writes to the other link at once.
//
// Threads: the links' network thread. Held by the links' socket maps.
class Socket : public std::enable_shared_from_this<Socket> {
 public:
  Socket(IncomingConnection* requester, const PeerID& requesterPeer, uint32_t id);
  virtual ~Socket() = default;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  virtual void SetSecondSide(IncomingConnection* target, const PeerID& targetPeer);
  // from's CLOSE (or its failure): forwarded, and the joint leaves both links.
  // The target's CLOSE before its ACCEPT refuses the CONNECT: the requester
  // is not told but offers it again (IncomingConnection::OnOfferRefused).
  virtual void OnCloseHeader(IncomingConnection* from, uint8_t* header);
  // A header from from for the other client; DATA only prepares the other
  // side's DATA header.
  virtual uint8_t* OnHeader(IncomingConnection* from, uint8_t* header);
  // One piece of a DATA payload: one DATA packet for the other client.
  virtual void OnData(IncomingConnection* from, std::span<const uint8_t> bytes);
  // The link on the other side of from, or null.
  virtual IncomingConnection* OtherLink(const IncomingConnection* from) const;

  // Bytes queued by the joint for the other side of from and not yet
  // taken by that side's socket; any thread.
  uint64_t WaitingFor(const IncomingConnection* from) const;

  uint32_t GetId() const { return id_; }
  // The CONNECT this joint offers, when it was made for a link's CONNECT.
  void SetOffer(std::shared_ptr<Offer> offer) { offer_ = std::move(offer); }
  const std::shared_ptr<Offer>& GetOffer() const { return offer_; }
  // Carries the virtual connection: made without an offer, or its offer's
  // winner.
  bool Carries() const { return offer_ == nullptr || offer_->winner.load() == this; }
  // The target has answered the CONNECT with ACCEPT; any thread.
  bool WasAccepted() const { return accepted_.load(); }
  // The target answered the CONNECT with CLOSE before any ACCEPT (counted
  // where the CONNECT is offered again); any thread.
  bool WasRefused() const { return refused_.load(); }
  // The requester's pool second when the joint was made.
  int64_t OpenedAt() const { return openedAt_; }

 protected:
  struct Side {
    IncomingConnection* link = nullptr;
    PeerID peer;
    uint8_t dataHeader[Relay::PacketHeader::kSize] = {};
    bool dataHeaderValid = false;
  };
  // A call from a link that is neither side is a programming error.
  bool IsSideA(const IncomingConnection* from) const;
  // Puts own's PeerID into header. A DATA header becomes other's DATA
  // template (once) and false is returned; any other header is to be
  // forwarded (true).
  static bool RewriteHeader(const Side& own, Side& other, uint8_t* header);
  // The bytes in the joint's own queue for the other side of from.
  virtual uint64_t QueuedFor(const IncomingConnection*) const { return 0; }
  // A header of the target's: an ACCEPT marks the joint accepted. False,
  // the header dropped, for an ACCEPT after the first.
  bool NoteTargetHeader(const uint8_t* header);
  // Whether a header from a side (the requester's when fromA) goes on:
  // before an offer's winner is decided only the requester's CONNECT and
  // CLOSE do, and the first target ACCEPT takes the offer (OnWon decides
  // whether it goes on from here); a joint that lost carries nothing of its
  // target's.
  bool PassesOffer(bool fromA, const uint8_t* header);
  // This joint took its offer: the requester's map is pointed at it before
  // the ACCEPT can reach the requester. True when the caller forwards the
  // ACCEPT.
  virtual bool OnWon();

  Side a_;
  Side b_;
  const uint32_t id_;
  const int64_t openedAt_;
  std::atomic<bool> accepted_{false};
  std::atomic<bool> refused_{false};
  std::shared_ptr<Offer> offer_;
};

}  // namespace RelayServer
