/*
 * Parses the relay stream of one client link into headers and payload, and hands each packet to
 * the joint that its connection key names in sockets_. A CONNECT may be offered to several targets
 * at once: offers_ holds the open offer while one of its joints stands in sockets_, and
 * AdoptOffer, OnOfferRefused or WithdrawOffers settles it. Output is charged to the party it came
 * from until the socket takes it, and these charges, a slow joint or unread refusals can close the
 * read gate. Other threads reach a link's maps by posting to its network thread. Closing runs
 * through Fail, which detaches all joints, and Close repeats itself until the other threads have
 * let them go.
 */
#include "net/RelayServerIncomingConnection.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "net/RelayServer.h"
#include "net/RelayServerSocket.h"
#include "net/TcpSocketPipe.h"
#include "util/SenderRights.h"
#include "util/TimeBase.h"

namespace RelayServer {

namespace {

// Failure records are keyed by this serial and not by the link's address, which a later link could
// be given again.
std::atomic<uint64_t> gNextLinkSerial{1};
// Serves as a clock as well: registrations draw a number from it, while failures only read it. If
// a registration drew 7, a failure after it records 8; a registration after that failure draws 8
// or more. So a registration number below the failure's means that the registration came first.
std::atomic<uint64_t> gNextRegistration{1};

}  // namespace

IncomingConnection::IncomingConnection(ConnectionPool* pool, Server* server, bool onLocalNetwork,
                                       TRANSPORT transport, const SockAddr& remote,
                                       std::shared_ptr<Party> party)
    : DataPipe(pool, true),
      server_(server),
      serial_(gNextLinkSerial.fetch_add(1)),
      onLocalNetwork_(onLocalNetwork),
      transport_(transport),
      remote_(remote),
      party_(std::make_shared<Party>()) {
  // The link gets a party of its own, nested in the one passed in. AllUnread and PastShare climb
  // this chain from link to address to block to all, so the nesting depth matters.
  party_->within = std::move(party);
  MutableError().component = "RelayServer::IncomingConnection";
}

// Bytes still charged are given back here, or the parties would count them as unread after the
// link is gone. The erase pairs with the insert in StartNT.
IncomingConnection::~IncomingConnection() {
  ReleaseFed();
  GetPool()->StreamPipes().erase(this);
}

// With counted set, the caller has already charged the length plus kWriteCost to the party, as
// QueueCopy does when it queues bytes for another thread. The charge then has to be settled on
// each path, including the one where nothing is written.
bool IncomingConnection::Write(PacketSpan&& span, const std::shared_ptr<Party>& from,
                               bool counted) {
  // Read before the move below, which may leave the span without its length.
  const uint64_t length = span.length;
  if (GetLower() == nullptr || GetState() > kReady) {
    if (counted && from != nullptr) from->Take(length + kWriteCost);
    return false;
  }
  // Advanced before NoteFed, which takes written_ as the end position of this write in the output
  // stream.
  written_ += length;
  const bool written = DataPipe::Write(std::move(span));
  // Noted before the backlog is published, so that bytes the socket took at once are given back in
  // the same call.
  NoteFed(from, length, counted);
  PublishBacklog();
  return written;
}

// These bytes were never charged in a queue, so a closed link has nothing to give back, and
// NoteFed makes the charge itself.
bool IncomingConnection::Write(std::span<const uint8_t> bytes, const std::shared_ptr<Party>& from) {
  if (GetLower() == nullptr || GetState() > kReady) return false;
  written_ += bytes.size();
  const bool written = DataPipe::Write(bytes);
  NoteFed(from, bytes.size(), false);
  PublishBacklog();
  return written;
}

void IncomingConnection::NoteFed(const std::shared_ptr<Party>& from, uint64_t bytes, bool counted) {
  if (from == nullptr) return;
  if (bytes == 0) {
    // Nothing waits: what its queueing counted goes.
    if (counted) from->Take(kWriteCost);
    return;
  }
  // A counted write was charged when it was queued; charging it again would leave a remainder that
  // is never taken back.
  if (!counted) from->Add(bytes + kWriteCost);
  fed_.push_back(Fed{from, bytes, written_});
}

// Partly sent writes have had their sent bytes taken off already, so what remains of each plus its
// one kWriteCost settles the charge exactly.
void IncomingConnection::ReleaseFed() {
  for (const Fed& write : fed_) {
    write.party->Take(write.bytes + kWriteCost);
  }
  fed_.clear();
}

void IncomingConnection::StartNT() {
  DataPipe::StartNT();
  if (GetLower() != nullptr) {
    GetLower()->SetReadGate(readGate_);
    // Stays null when the lower pipe is not a TcpSocketPipe. Such a link has no read turns, and
    // PublishBacklog treats its output as gone at once.
    socketEnd_ = dynamic_cast<TcpSocketPipe*>(GetLower());
    if (socketEnd_ != nullptr) {
      // One header a turn at least; the rest of the turn of headers, and
      // the payload, are asked as each turn begins, not when the payload
      // began: the relay may have filled meanwhile.
      socketEnd_->SetReadTurn(Relay::PacketHeader::kSize);
      // The callback holds the link weakly, since the link's own lower pipe keeps it and a strong
      // reference would be a cycle.
      socketEnd_->SetCarriedTurn([weak = weak_from_this()]() -> uint64_t {
        const std::shared_ptr<IncomingConnection> self = weak.lock();
        if (self == nullptr) return 0;
        // HeaderTurn returns at least one header size, so the subtraction cannot wrap. The header
        // taken off is the one that SetReadTurn grants already.
        return HeaderTurn(self->AllUnread()) - Relay::PacketHeader::kSize + self->PayloadTurn();
      });
    }
  }
  GetPool()->StreamPipes().insert(this);
}

// Works out how far the output stream has left the socket's queue and gives the parties back what
// is past that point. With written_ at 1000 and a backlog of 300, taken is 700. A write of 400
// bytes ending at 800 starts at 400, so 300 bytes are given back and 100 stay charged.
void IncomingConnection::PublishBacklog() {
  const uint64_t backlog = socketEnd_ != nullptr ? socketEnd_->GetWriteQueue().Bytes() : 0;
  outputBacklog_.store(backlog, std::memory_order_relaxed);
  // The min keeps the unsigned subtraction from wrapping if the queue holds more bytes than this
  // link has counted.
  const uint64_t taken = written_ - std::min(backlog, written_);
  while (!fed_.empty()) {
    Fed& write = fed_.front();
    const uint64_t start = write.end - write.bytes;
    // Writes are noted in stream order, so once one has not begun to leave, none behind it has.
    if (taken <= start) break;
    const uint64_t gone = std::min(taken, write.end) - start;
    write.bytes -= gone;
    // The fixed cost goes back only with the write's last byte, so it is returned once however
    // many steps the write takes to leave.
    write.party->Take(write.bytes == 0 ? gone + kWriteCost : gone);
    if (write.bytes != 0) break;
    fed_.pop_front();
  }
}

// Three independent reasons can stop reading, and the gate opens only when none is left. Whoever
// changes one of them must call this, as the socket sees only the combined value.
void IncomingConnection::UpdateReadGate() {
  readGate_->store(heldBy_ != nullptr || heldByRefusals_ || heldByParty_);
}

// Gives how much one party may leave unread, given the total of all. It shrinks in a straight line
// as the total grows: at half of kStopReadingAll it is half of kStopReadingParty, unless
// kLeastShare is larger. From kStopReadingAll on it falls from kLeastShare to zero at kHoldingAll.
// The early returns keep the subtractions from wrapping.
uint64_t IncomingConnection::ShareOf(uint64_t total) {
  if (total >= kHoldingAll) return 0;
  if (total >= kStopReadingAll)
    return kLeastShare * (kHoldingAll - total) / (kHoldingAll - kStopReadingAll);
  return std::max(kLeastShare, kStopReadingParty * (kStopReadingAll - total) / kStopReadingAll);
}

// Unlike the payload share this never reaches zero: past kHoldingAll it falls over a span of
// kFloorsAll down to one header. Halfway through that span half of the full turn is left. So
// control packets such as CLOSE can still be read when payload gets no turn.
uint64_t IncomingConnection::HeaderTurn(uint64_t total) {
  constexpr uint64_t kFull = kReadTurnHeaders * Relay::PacketHeader::kSize;
  if (total <= kHoldingAll) return kFull;
  if (total >= kHoldingAll + kFloorsAll) return Relay::PacketHeader::kSize;
  return std::max<uint64_t>(Relay::PacketHeader::kSize,
                            kFull * (kHoldingAll + kFloorsAll - total) / kFloorsAll);
}

// A chain that is shorter than link, address, block and all yields zero, which means full shares
// and no pressure from the total.
uint64_t IncomingConnection::AllUnread() const {
  const Party* address = party_->within.get();
  const Party* block = address != nullptr ? address->within.get() : nullptr;
  const Party* all = block != nullptr ? block->within.get() : nullptr;
  return all != nullptr ? all->Unread() : 0;
}

uint64_t IncomingConnection::LinkShare() const {
  return std::min(kStopReadingPartyLink, ShareOf(AllUnread()));
}

uint64_t IncomingConnection::PayloadTurn() const {
  return failed_ ? 0 : std::min(remaining_, LinkShare());
}

// Tells whether the address or the block is past its share, and sets linkPast for the link's own
// party in either case. A larger divisor lowers the limits: holding uses 1 and letting go uses 4,
// so a link held at its share resumes only at a quarter of it and does not flicker around one
// value.
bool IncomingConnection::PastShare(uint64_t divisor, bool* linkPast) const {
  const Party* address = party_->within.get();
  const Party* block = address != nullptr ? address->within.get() : nullptr;
  const uint64_t share = ShareOf(AllUnread());
  *linkPast = party_->Unread() > std::min(kStopReadingPartyLink, share) / divisor;
  return (address != nullptr && address->Unread() > share / divisor) ||
         (block != nullptr && block->Unread() > share / divisor);
}

// Both the surroundings and the link itself must be past their limits. A link with little unread
// therefore goes on being read beside a busy one at the same address.
void IncomingConnection::HoldForParty() {
  if (heldByParty_) return;
  bool linkPast = false;
  if (!PastShare(1, &linkPast) || !linkPast) return;
  heldByParty_ = true;
  UpdateReadGate();
}

// Besides publishing the backlog, this is where each reason for holding the reads is looked at
// again and where due offer waves are started.
void IncomingConnection::FlushPendingWriteData() {
  PublishBacklog();
  if (!wavePosted_ && !failed_ && GetMonotonicMilliseconds64() >= nextWaveMs_) {
    // Not inside the pool's pass over its links: a wave writes to others.
    if (std::shared_ptr<IncomingConnection> self = weak_from_this().lock()) {
      // Set until OfferNextWaves runs, so repeated flushes post it only once.
      wavePosted_ = true;
      RunInNetworkThread([self] { self->OfferNextWaves(); });
    }
  }
  // The last refusal ends at refusedEnd_ in the output stream. With refusedEnd_ at 500, written_
  // at 800 and a backlog of 300, the stream is out up to 500, so the client has been sent all its
  // refusals and the count starts again.
  if (refusedBytes_ != 0 && written_ - OutputBacklog() >= refusedEnd_) {
    refusedBytes_ = 0;
    if (heldByRefusals_) {
      heldByRefusals_ = false;
      UpdateReadGate();
    }
  }
  if (heldByParty_) {
    bool linkPast = false;
    if (!PastShare(4, &linkPast) || !linkPast) {
      heldByParty_ = false;
      UpdateReadGate();
    }
  }
  if (heldBy_ == nullptr) return;
  // Lower limits than those that began the hold apply here, so reading does not stop and start
  // with each packet.
  bool open = heldBy_->WaitingFor(this) < kResumeReading;
  if (!open) {
    // A joint this link no longer holds holds nothing.
    open = true;
    for (const auto& [key, entry] : sockets_) {
      if (entry.joint == heldBy_) open = false;
    }
  }
  if (!open) return;
  heldBy_.reset();
  UpdateReadGate();
}

// For TCP and the uTP transports a local link gets a higher number than any remote one, while a
// proxied link gets 1 wherever it is. The flag moves local uTP2 from 6, below uTP's 7 and TCP's 8,
// to 9, above both. An in-process link is expected to be local.
int IncomingConnection::ConnectionRank(bool preferUtp2Lan) const {
  const bool local = remote_.IsLocal();
  switch (transport_) {
    case TRANSPORT::PROXY:
    case TRANSPORT::PROXY_UTP3:
      return 1;
    case TRANSPORT::TCP:
      return local ? 8 : 2;
    case TRANSPORT::uTP:
      return local ? 7 : 3;
    case TRANSPORT::uTP2:
      return local ? (preferUtp2Lan ? 9 : 6) : 4;
    case TRANSPORT::uTP3:
      return local ? 10 : 5;
    case TRANSPORT::INPROC:
      if (local) return 11;
      ASSERT_FAILED();
      return 0;
    default:
      return 0;
  }
}

void IncomingConnection::DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* received,
                                             SocketPipe::WriteContinue* next) {
  *next = SocketPipe::WriteContinue();
  TakeReceived(received);
}

// Consumes the whole input in any split. While remaining_ is not zero the bytes are payload;
// otherwise they fill header_, which keeps a partial header for the next call. For a packet with
// 100 payload bytes, a first piece of 60 is passed on at once and leaves remaining_ at 40.
void IncomingConnection::TakeReceived(std::span<uint8_t>* received) {
  while (!received->empty()) {
    // Tested on each round, since handling a packet can fail the link in the middle of a buffer;
    // the rest is then discarded.
    if (failed_) {
      *received = std::span<uint8_t>();
      return;
    }
    if (remaining_ != 0) {
      const size_t count = static_cast<size_t>(std::min<uint64_t>(remaining_, received->size()));
      const std::span<uint8_t> piece = received->first(count);
      *received = received->subspan(count);
      remaining_ -= count;
      // Payload without a joint is skipped, yet it was subtracted from remaining_ first, so the
      // stream stays in step with the next header.
      if (CurrentJoint() == nullptr) continue;
      current_->OnData(this, piece);
      // CurrentJoint is asked again because OnData may have made this link let the joint go.
      if (heldBy_ == nullptr && CurrentJoint() != nullptr &&
          current_->WaitingFor(this) > kStopReading) {
        // A client that outruns the other side stops being read (the bytes
        // wait in its socket) until the other side has drained.
        for (const auto& [key, entry] : sockets_) {
          if (entry.joint.get() == current_) heldBy_ = entry.joint;
        }
        if (heldBy_ != nullptr) UpdateReadGate();
      }
      HoldForParty();
      continue;
    }
    const size_t count = std::min(Relay::PacketHeader::kSize - headerFill_, received->size());
    std::memcpy(header_ + headerFill_, received->data(), count);
    headerFill_ += count;
    *received = received->subspan(count);
    if (headerFill_ < Relay::PacketHeader::kSize) return;
    // Reset before the packet is handled, so the next round starts a fresh header whatever the
    // handling does.
    headerFill_ = 0;
    const Relay::PacketHeader header = Relay::PacketHeader::Read(header_);
    if (header.length < Relay::PacketHeader::kSize) {
      // Read literally the next headers would become payload.
      DataPipeRaiseError(DataPipeError::WithText(SE_NET_STREAM_ERROR,
                                                 "RelayServer::IncomingConnection",
                                                 "packet shorter than its header"));
      continue;
    }
    remaining_ = header.length - Relay::PacketHeader::kSize;
    // Comes after remaining_ is set, as PayloadTurn is bounded by it.
    if (socketEnd_ != nullptr) socketEnd_->GrantReadTurn(PayloadTurn());
    OnPacketHeader(header_);
    // Forwarded headers are charged as well, so a client sending only headers must meet the same
    // limit as one sending payload.
    HoldForParty();
  }
}

void IncomingConnection::OnPacketHeader(uint8_t* header) {
  // Only a DATA packet for a known key sets this again. The payload of any other packet is thereby
  // read and dropped, and cannot reach the previous packet's joint.
  current_ = nullptr;
  const Relay::PacketHeader parsed = Relay::PacketHeader::Read(header);
  // A type without its row of who may send it is taken from no one.
  if (SenderRights::Find(SenderRights::Protocol::kRelay, parsed.type) == nullptr) return;
  switch (parsed.type) {
    case Relay::kRegister:
      if (const uint64_t count = registerLine_.Count()) {
        LogDebug(LogCategory::kNetwork | LogCategory::kDetail29,
                 "RelayServer: RS incoming=%p got REGISTER cmd len=%d (%t since the last such "
                 "line)",
                 this, static_cast<int>(parsed.length - Relay::PacketHeader::kSize), count);
      }
      server_->ConnectionRegistered(this, parsed.peer);
      return;
    case Relay::kConnect:
      OnConnect(header);
      return;
    case Relay::kAccept:
    case Relay::kData: {
      auto it = sockets_.find(parsed.Key());
      // A packet for a key this link does not hold is ignored, for instance one that was on its
      // way when the joint closed.
      if (it == sockets_.end()) return;
      if (parsed.type == Relay::kData) {
        current_ = it->second.joint.get();
        currentKey_ = parsed.Key();
      }
      it->second.joint->OnHeader(this, header);
      return;
    }
    case Relay::kClose:
      OnClose(header);
      return;
    default:
      return;
  }
}

void IncomingConnection::OnConnect(uint8_t* header) {
  const Relay::ConnectionID key = Relay::PacketHeader::Read(header).Key();
  // A repeated CONNECT is ignored while its first one is still on offer, or the targets would be
  // asked twice and the open offer overwritten.
  if (offers_.count(key) != 0) return;
  auto offer = std::make_shared<RelayServer::Offer>();
  offer->key = key;
  MakeOffers(header, offer, nullptr, false);
}

// Serves three cases: a new CONNECT, one whose last offer was refused, and a further wave of one
// still open. It returns false if the server gave no joint, so that the caller can tell that
// nothing was offered.
bool IncomingConnection::MakeOffers(uint8_t* header,
                                    const std::shared_ptr<RelayServer::Offer>& offer,
                                    const IncomingConnection* refusedBy, bool nextWave) {
  const Relay::ConnectionID key = Relay::PacketHeader::Read(header).Key();
  const Server::Wave wave =
      nextWave ? Server::Wave::kNext
               : (refusedBy != nullptr ? Server::Wave::kAfterRefusal : Server::Wave::kFirst);
  std::vector<std::shared_ptr<Socket>> joints =
      server_->Connect(this, registered_, key, offer, wave, refusedBy);
  // A request that waits or was refused has its counted line there.
  if (joints.empty()) return false;
  if (const uint64_t count = server_->JointLine().Count()) {
    LogDebug(LogCategory::kNetwork | LogCategory::kDetail29,
             "RelayServer: RC=%p connecting to %04X:%X, socket=%p and %d more (%t since the last "
             "such line)",
             this, static_cast<unsigned>(key.peer.ShortTag()), key.id, joints.front().get(),
             static_cast<int>(joints.size() - 1), count);
  }
  if (joints.front()->GetOffer() == nullptr) {
    // The console's bridge.
    Enter(key, joints.front(), true);
    joints.front()->OnHeader(this, header);
    return true;
  }
  // Taken before the joints are added; RecountOffers needs the old count to pass on the
  // difference.
  const size_t before = Extra(*offer);
  const uint64_t now = GetMonotonicMilliseconds64();
  offer->waveAtMs = now;
  ++offer->waves;
  nextWaveMs_ = std::min(nextWaveMs_, now + static_cast<uint64_t>(server_->AnswerMs()));
  // A further wave finds its offer and entry in place already. After a refusal both were erased,
  // so they are made anew like those of a first wave.
  if (!nextWave) {
    offers_[key] = offer;
    Enter(key, joints.front(), true);
  }
  for (const std::shared_ptr<Socket>& joint : joints) offer->joints.push_back(joint);
  RecountOffers(*offer, before);
  // Runs over the local vector, so a joint that leaves the offer while headers go out does not
  // disturb the loop.
  for (const std::shared_ptr<Socket>& joint : joints) {
    // Each forward writes the requester's PeerID into the header: the same
    // bytes for every target.
    joint->OnHeader(this, header);
  }
  return true;
}

// The first joint of an offer is free, and only those beyond it count against the limits: three
// joints count as two.
size_t IncomingConnection::Extra(const RelayServer::Offer& offer) {
  return offer.joints.empty() ? 0 : offer.joints.size() - 1;
}

// Must follow each change of offer.joints, with the count from before that change, or this link's
// total and the server's drift from the real number. Adding before subtracting avoids a dip below
// zero: 5 extras with 3 replaced by 1 gives 5 + 1 - 3 = 3.
void IncomingConnection::RecountOffers(RelayServer::Offer& offer, size_t before) {
  const size_t after = Extra(offer);
  extraOffers_ = extraOffers_ + after - before;
  server_->CountOffers(offer, before, after);
}

// Cuts an undecided offer down to the places the server still allows it, taking joints from the
// end. With five joints there are four extras; if one place is left, the last three are withdrawn
// and two stay. The front joint is kept in any case.
void IncomingConnection::OfferGaveWay(const std::shared_ptr<RelayServer::Offer>& offer) {
  if (failed_ || offer->winner.load() != nullptr) return;
  const Relay::ConnectionID key = offer->key;
  auto it = offers_.find(key);
  // The key alone is not enough: the client may have closed and sent a new CONNECT under it, which
  // is a different offer.
  if (it == offers_.end() || it->second != offer) return;
  const size_t places = server_->OfferPlacesOf(*offer);
  const size_t before = Extra(*offer);
  if (before <= places) return;
  std::vector<std::shared_ptr<Socket>> losers(
      offer->joints.end() - static_cast<std::ptrdiff_t>(before - places), offer->joints.end());
  offer->joints.resize(offer->joints.size() - losers.size());
  RecountOffers(*offer, before);
  // The entry is moved to a joint that stays before the losers are closed, because ReleaseSocket
  // erases an entry that still names the closing joint.
  if (auto entry = sockets_.find(key); entry != sockets_.end()) {
    for (const std::shared_ptr<Socket>& joint : losers)
      if (entry->second.joint == joint) entry->second.joint = offer->joints.front();
  }
  // Not counted as failures, since these targets lost their offer for want of places and not for
  // their silence.
  for (const std::shared_ptr<Socket>& joint : losers) Withdraw(key, joint, false);
}

// Gives up the whole CONNECT and tells the client with a CLOSE, but only if an offer was really
// open, so that no CLOSE is sent for a key already settled.
void IncomingConnection::WaitingGaveWay(const std::shared_ptr<RelayServer::Offer>& offer) {
  if (failed_ || offer->winner.load() != nullptr) return;
  auto it = offers_.find(offer->key);
  if (it == offers_.end() || it->second != offer) return;
  const Relay::ConnectionID key = offer->key;
  if (WithdrawOffers(key)) RejectConnect(key);
}

// Settles the offer on the joint whose target accepted first. Returning false tells OnWon not to
// write the ACCEPT, as the client has given up that CONNECT. Comparing the offers also keeps a
// late winner from taking over a newer CONNECT under the same key.
bool IncomingConnection::AdoptOffer(const Relay::ConnectionID& key,
                                    const std::shared_ptr<Socket>& winner) {
  auto it = offers_.find(key);
  // Withdrawn meanwhile, the winner with the rest.
  if (failed_ || it == offers_.end() || it->second != winner->GetOffer()) return false;
  const std::shared_ptr<RelayServer::Offer> offer = it->second;
  offers_.erase(it);
  server_->EndWaiting(*offer);
  auto entry = sockets_.find(key);
  if (entry != sockets_.end() && entry->second.joint->GetOffer() == offer) {
    // Assigned directly because the entry is already counted as own. It has to name the winner
    // before the losers are withdrawn, or closing the joint that stood there would erase it.
    entry->second.joint = winner;
  } else {
    Enter(key, winner, true);
  }
  const size_t before = Extra(*offer);
  std::vector<std::shared_ptr<Socket>> losers;
  for (std::shared_ptr<Socket>& joint : offer->joints)
    if (joint != winner) losers.push_back(std::move(joint));
  offer->joints.clear();
  RecountOffers(*offer, before);
  // Counted as failures for those targets that had not accepted.
  for (const std::shared_ptr<Socket>& joint : losers) Withdraw(key, joint);
  return true;
}

// One target said no. While other joints remain the offer just goes on without this one; when it
// was the last, the same Offer object is offered again, with the refusing link passed to the
// server.
void IncomingConnection::OnOfferRefused(const Relay::ConnectionID& key,
                                        const std::shared_ptr<Socket>& joint,
                                        const IncomingConnection* refusedBy) {
  if (failed_) return;
  auto it = offers_.find(key);
  if (it == offers_.end() || it->second != joint->GetOffer()) return;
  const std::shared_ptr<RelayServer::Offer> offer = it->second;
  auto place = std::find(offer->joints.begin(), offer->joints.end(), joint);
  // Withdrawn meanwhile, its failure counted there.
  if (place == offer->joints.end()) return;
  const size_t before = Extra(*offer);
  offer->joints.erase(place);
  RecountOffers(*offer, before);
  NoteFailure(refusedBy);
  if (const uint64_t count = server_->JointLine().Count()) {
    LogDebug(LogCategory::kNetwork | LogCategory::kDetail29,
             "RelayServer: RC=%p connection to %04X:%X refused by RC=%p (%t since the last such "
             "line)",
             this, static_cast<unsigned>(key.peer.ShortTag()), key.id, refusedBy, count);
  }
  auto entry = sockets_.find(key);
  if (!offer->joints.empty()) {
    if (entry != sockets_.end() && entry->second.joint == joint) {
      if (current_ == joint.get()) current_ = nullptr;
      // The key must go on naming a joint of the open offer, so that a CLOSE or a winner finds it.
      entry->second.joint = offer->joints.front();
    }
    return;
  }
  // The last open offer: the CONNECT goes on as a refusal.
  offers_.erase(it);
  // Erased before MakeOffers, which enters the offer and its first joint again if the server finds
  // another target.
  if (entry != sockets_.end() && entry->second.joint == joint) Erase(entry);
  std::array<uint8_t, Relay::PacketHeader::kSize> header =
      Relay::PacketHeader::Control(Relay::kConnect, key);
  MakeOffers(header.data(), offer, refusedBy, false);
}

// The key is taken by value because CloseAllSockets passes the one inside the map entry that is
// erased here; a reference would dangle. Returns false if no offer is open under the key.
bool IncomingConnection::WithdrawOffers(Relay::ConnectionID key) {
  auto it = offers_.find(key);
  if (it == offers_.end()) return false;
  const std::shared_ptr<RelayServer::Offer> offer = it->second;
  offers_.erase(it);
  server_->EndWaiting(*offer);
  // An ACCEPT that comes now reaches nobody; one that won a moment ago
  // reaches the client as it would after its CLOSE of a single joint.
  const Socket* undecided = nullptr;
  offer->winner.compare_exchange_strong(undecided, RelayServer::Offer::Withdrawn());
  if (auto entry = sockets_.find(key);
      entry != sockets_.end() && entry->second.joint->GetOffer() == offer) {
    Erase(entry);
  }
  const size_t before = Extra(*offer);
  // Moved out first, so the offer is empty and counted as such before the joints are closed one by
  // one.
  std::vector<std::shared_ptr<Socket>> joints = std::move(offer->joints);
  offer->joints.clear();
  RecountOffers(*offer, before);
  for (const std::shared_ptr<Socket>& joint : joints) Withdraw(key, joint);
  return true;
}

// Closes a joint as if the client had sent the CLOSE itself, so the target hears of it in the
// usual way. The joint's OnCloseHeader also moves it to the closing set.
void IncomingConnection::Withdraw(const Relay::ConnectionID& key,
                                  const std::shared_ptr<Socket>& joint, bool counted) {
  if (current_ == joint.get()) current_ = nullptr;
  // Left unanswered (or refused, its refusal still on its way): a failure
  // of the target for this link.
  if (counted && !joint->WasAccepted()) {
    if (const IncomingConnection* target = joint->OtherLink(this)) NoteFailure(target);
  }
  std::array<uint8_t, Relay::PacketHeader::kSize> close =
      Relay::PacketHeader::Control(Relay::kClose, key);
  joint->OnCloseHeader(this, close.data());
}

void IncomingConnection::OfferNextWaves() {
  // Cleared first, so that the next flush can post another pass once a later wave is due.
  wavePosted_ = false;
  if (failed_) return;
  const uint64_t now = GetMonotonicMilliseconds64();
  const uint64_t answer = static_cast<uint64_t>(server_->AnswerMs());
  // Computed afresh from the open offers; the largest value means that none waits. With an answer
  // time of 500 ms and a wave sent at 1000, a pass at 1400 sets 1500, and a pass at 1500 finds the
  // offer due.
  nextWaveMs_ = UINT64_MAX;
  // Due offers are collected before any is acted on, because MakeOffers may change offers_ while
  // it would be iterated.
  std::vector<std::pair<Relay::ConnectionID, std::shared_ptr<RelayServer::Offer>>> due;
  for (const auto& [key, offer] : offers_) {
    // A winner is set but its adoption is still on its way to this thread, so no more targets are
    // asked.
    if (offer->winner.load() != nullptr) continue;
    if (now - offer->waveAtMs >= answer) {
      due.emplace_back(key, offer);
    } else {
      nextWaveMs_ = std::min(nextWaveMs_, offer->waveAtMs + answer);
    }
  }
  for (const auto& [key, offer] : due) {
    // Each wave's offers may change the map: only an offer still open goes on.
    auto it = offers_.find(key);
    if (it == offers_.end() || it->second != offer || offer->winner.load() != nullptr) continue;
    std::array<uint8_t, Relay::PacketHeader::kSize> header =
        Relay::PacketHeader::Control(Relay::kConnect, key);
    if (!MakeOffers(header.data(), offer, nullptr, true)) {
      // Nothing left to offer now: asked again after another answer time.
      offer->waveAtMs = now;
      nextWaveMs_ = std::min(nextWaveMs_, now + answer);
    }
  }
}

void IncomingConnection::ReplayPendingConnects(const std::vector<PendingConnectRequest>& requests) {
  for (const PendingConnectRequest& request : requests) {
    const std::array<uint8_t, Relay::PacketHeader::kSize> bytes =
        Relay::PacketHeader::Control(Relay::kConnect, request.target);
    // A writable copy for each request, as the joints write into the header they forward.
    uint8_t header[Relay::PacketHeader::kSize];
    std::memcpy(header, bytes.data(), sizeof(header));
    OnConnect(header);
  }
}

// Answers a CONNECT with a CLOSE under the same key. The bytes are charged to the client's own
// party, as it caused them. A client that keeps asking without reading the answers passes
// kStopReadingAfterRefusals and is no longer read until they have left.
void IncomingConnection::RejectConnect(const Relay::ConnectionID& key) {
  if (const uint64_t count = server_->RejectedLine().Count()) {
    LogDebug(LogCategory::kNetwork | LogCategory::kDetail29,
             "RelayServer: rejected %t connections (the last: RC=%p to %04X:%X)", count, this,
             static_cast<unsigned>(key.peer.ShortTag()), key.id);
  }
  const std::array<uint8_t, Relay::PacketHeader::kSize> header =
      Relay::PacketHeader::Control(Relay::kClose, key);
  Write(std::span<const uint8_t>(header), party_);
  refusedBytes_ += header.size();
  // Taken after the write, so it marks the end of this refusal in the output stream.
  refusedEnd_ = written_;
  if (!heldByRefusals_ && refusedBytes_ > kStopReadingAfterRefusals) {
    heldByRefusals_ = true;
    UpdateReadGate();
  }
}

// A CLOSE can meet its connection in three stages: still on offer, joined, or waiting at the
// server for a target. They are tried in this order because an open offer has an entry in sockets_
// too.
void IncomingConnection::OnClose(uint8_t* header) {
  const Relay::ConnectionID key = Relay::PacketHeader::Read(header).Key();
  // The client gives up on its CONNECT before any offer was taken.
  if (WithdrawOffers(key)) return;
  auto it = sockets_.find(key);
  if (it != sockets_.end()) {
    // Holds the joint, since OnCloseHeader erases the map entry that owned it.
    const std::shared_ptr<Socket> joint = it->second.joint;
    joint->OnCloseHeader(this, header);
    return;
  }
  server_->CancelPending(this, key);
}

// A null joint matches whatever stands under the key. A given one must be the same, so that a late
// removal does not hit a newer joint that reuses the key.
bool IncomingConnection::DropSocket(const Relay::ConnectionID& key, const Socket* joint) {
  auto it = sockets_.find(key);
  if (it == sockets_.end() || (joint != nullptr && it->second.joint.get() != joint)) return false;
  if (current_ == it->second.joint.get()) current_ = nullptr;
  if (const uint64_t count = server_->JointLine().Count()) {
    LogDebug(LogCategory::kNetwork | LogCategory::kDetail29,
             "RelayServer: RC=%p dropped socket=%p to %04X:%X (%t since the last such line)", this,
             it->second.joint.get(), static_cast<unsigned>(key.peer.ShortTag()), key.id, count);
  }
  Erase(it);
  return true;
}

void IncomingConnection::ReleaseSocket(const Relay::ConnectionID& key,
                                       const std::shared_ptr<Socket>& joint) {
  if (current_ == joint.get()) current_ = nullptr;
  // The closing set keeps the joint, and with it Close, waiting until the other link's thread has
  // let go. It is entered here before it leaves sockets_, so Close cannot find both empty in
  // between.
  closing_.insert(joint);
  auto it = sockets_.find(key);
  if (it != sockets_.end() && it->second.joint == joint) Erase(it);
}

void IncomingConnection::EraseClosingSocket(Socket* joint) {
  for (auto it = closing_.begin(); it != closing_.end(); ++it) {
    if (it->get() == joint) {
      closing_.erase(it);
      return;
    }
  }
}

// Runs on the thread of the side that did not begin the close. The answer is posted back even if
// nothing was dropped, or the other link would keep the joint in its closing set and never finish
// Close.
bool IncomingConnection::RemoveSocket(const Relay::ConnectionID& key,
                                      const std::shared_ptr<IncomingConnection>& other,
                                      const std::shared_ptr<Socket>& joint) {
  const bool dropped = DropSocket(key, joint.get());
  other->RunInNetworkThread([other, joint] { other->EraseClosingSocket(joint.get()); });
  return dropped;
}

// Enters a joint on the target's side, not counted as own. An entry under the same key is replaced
// only if its joint leads to the same requester.
bool IncomingConnection::InsertSocket(const Relay::ConnectionID& key,
                                      const std::shared_ptr<Socket>& joint,
                                      const IncomingConnection* requester) {
  auto it = sockets_.find(key);
  // Registering a PeerID proves nothing: a joint of another link under the
  // same key is not taken over.
  if (it != sockets_.end() && it->second.joint->OtherLink(this) != requester) return false;
  Enter(key, joint, false);
  return true;
}

void IncomingConnection::Enter(const Relay::ConnectionID& key, const std::shared_ptr<Socket>& joint,
                               bool own) {
  auto [entry, added] = sockets_.try_emplace(key);
  // A replaced own entry is subtracted first, so replacing own by own leaves the count as it was.
  if (!added && entry->second.own) --ownJoints_;
  entry->second = Entry{joint, own};
  if (own) ++ownJoints_;
}

// current_ is a plain pointer that can outlive its joint. It is only compared with the entry under
// currentKey_ here, and cleared on a mismatch, before anyone calls through it.
Socket* IncomingConnection::CurrentJoint() {
  if (current_ == nullptr) return nullptr;
  const auto it = sockets_.find(currentKey_);
  if (it == sockets_.end() || it->second.joint.get() != current_) current_ = nullptr;
  return current_;
}

void IncomingConnection::Erase(SocketMap::iterator entry) {
  // The rest of a payload begun for it reaches no joint this link let go.
  if (current_ == entry->second.joint.get()) current_ = nullptr;
  // Moved out to keep the joint alive for NoteEnded after the map entry is gone.
  const Entry erased = std::move(entry->second);
  sockets_.erase(entry);
  // Only the requesting side keeps failure records; for the target the entry just goes.
  if (!erased.own) return;
  --ownJoints_;
  // An offer that did not take the CONNECT is counted where it is withdrawn.
  if (erased.joint->Carries()) NoteEnded(*erased.joint);
}

void IncomingConnection::NoteEnded(const Socket& joint) {
  const IncomingConnection* target = joint.OtherLink(this);
  if (target == nullptr) return;
  if (!joint.WasAccepted()) {
    // A refused CONNECT is counted where it is offered again; one the
    // target neither took nor refused before this side gave up is a
    // failure of the target too, or a silent registrant of the id would
    // take every CONNECT meant for its agent.
    if (!joint.WasRefused()) NoteFailure(target);
    return;
  }
  // A connection that was accepted but ended within the handshake time counts as a failure too.
  // With a limit of 10 seconds, one opened at 100 and ended at 105 is a failure, while one ended
  // at 110 wipes the target's record.
  if (Second() - joint.OpenedAt() < server_->HandshakeSeconds()) {
    NoteFailure(target);
  } else {
    failures_.erase(target->Serial());
    if (failures_.empty()) failingSince_ = 0;
    CountFailures();
  }
}

void IncomingConnection::SetRegisteredPeer(const PeerID& peer) {
  registered_ = peer;
  // Registering again draws a new number even for the same peer, so earlier failures can be told
  // from later ones.
  registration_ = gNextRegistration.fetch_add(1);
}

// Shrinks the number of records one link may keep as the server's total grows: at half of
// kAllFailureRecords it is half of kMaxFailureRecords, but not below kLeastFailureRecords. The
// first test also keeps the subtraction from wrapping.
size_t IncomingConnection::FailureRecordShare(uint64_t all) {
  if (all >= kAllFailureRecords) return kLeastFailureRecords;
  return std::max(
      kLeastFailureRecords,
      static_cast<size_t>(kMaxFailureRecords * (kAllFailureRecords - all) / kAllFailureRecords));
}

void IncomingConnection::NoteFailure(const IncomingConnection* target) {
  // A failed link requests nothing more: its records went with it.
  if (failed_) return;
  auto found = failures_.find(target->Serial());
  // Only a target not yet recorded needs room. Trimming for a known one could drop the very record
  // about to be raised.
  if (found == failures_.end()) TrimFailures(FailureRecordShare(server_->FailureRecordsOfAll()));
  // Tested after the trim, which may have emptied the map; the start of the failing time then
  // moves to this failure.
  if (failures_.empty()) failingSince_ = gNextRegistration.load();
  FailureRecord& record = failures_[target->Serial()];
  if (record.count == 0) record.link = target->weak_from_this();
  ++record.count;
  record.lastAt = gNextRegistration.load();
  record.noted = ++failuresNoted_;
  CountFailures();
}

void IncomingConnection::TrimFailures(size_t share) {
  if (failures_.size() < share) return;
  // Never all at once: a requester would walk the same silent registrants
  // again. The records of links that are gone go first, all of them; only
  // without room then the records noted longest ago.
  std::erase_if(failures_, [](const auto& entry) { return entry.second.link.expired(); });
  if (failures_.size() >= share) {
    std::vector<uint64_t> noted;
    noted.reserve(failures_.size());
    for (const auto& [serial, record] : failures_) noted.push_back(record.noted);
    // Makes room for the record about to be added. With ten records and a share of eight the
    // excess is three, so seven stay and the new one makes eight.
    const size_t excess = failures_.size() - share + 1;
    std::nth_element(noted.begin(), noted.begin() + static_cast<std::ptrdiff_t>(excess - 1),
                     noted.end());
    // Each record's number is its own, so exactly the excess goes.
    const uint64_t newestGone = noted[excess - 1];
    std::erase_if(failures_,
                  [newestGone](const auto& entry) { return entry.second.noted <= newestGone; });
  }
  if (failures_.empty()) failingSince_ = 0;
  CountFailures();
}

// Reports only the change since the last report, so it must follow each change in the map's size.
// Going from five records to three passes -2, hence the signed casts.
void IncomingConnection::CountFailures() {
  server_->CountFailureRecords(static_cast<int64_t>(failures_.size()) -
                               static_cast<int64_t>(failuresCounted_));
  failuresCounted_ = failures_.size();
}

uint32_t IncomingConnection::FailuresWith(const IncomingConnection* target) const {
  auto found = failures_.find(target->Serial());
  return found != failures_.end() ? found->second.count : 0;
}

uint64_t IncomingConnection::LastFailureAt(const IncomingConnection* target) const {
  auto found = failures_.find(target->Serial());
  return found != failures_.end() ? found->second.lastAt : 0;
}

std::vector<std::shared_ptr<Socket>> IncomingConnection::Joints(bool closing) const {
  if (closing) return std::vector<std::shared_ptr<Socket>>(closing_.begin(), closing_.end());
  std::vector<std::shared_ptr<Socket>> joints;
  for (const auto& [key, entry] : sockets_) joints.push_back(entry.joint);
  return joints;
}

// Offers go first, because withdrawing one also removes the entry that stands for it in sockets_.
// The loops begin again from the front each time, as closing a joint changes the maps.
void IncomingConnection::CloseAllSockets() {
  while (!offers_.empty()) WithdrawOffers(offers_.begin()->first);
  while (!sockets_.empty()) {
    auto it = sockets_.begin();
    const Relay::ConnectionID key = it->first;
    // Key and joint are copied, since the entry they come from is erased during the close.
    const std::shared_ptr<Socket> joint = it->second.joint;
    std::array<uint8_t, Relay::PacketHeader::kSize> bytes =
        Relay::PacketHeader::Control(Relay::kClose, key);
    joint->OnCloseHeader(this, bytes.data());
    // A joint that did not leave (a programming error) must not loop.
    if (auto left = sockets_.find(key); left != sockets_.end() && left->second.joint == joint) {
      Erase(left);
    }
  }
}

// Takes the link out of service once, however often it is called: both DataPipeOnState and Close
// come here.
void IncomingConnection::Fail() {
  if (failed_) return;
  // Set before anything is closed, so that calls arriving through the closing joints, such as
  // NoteFailure or AdoptOffer, see it and start nothing new.
  failed_ = true;
  heldBy_.reset();
  current_ = nullptr;
  ReleaseFed();
  remaining_ = 0;
  CloseAllSockets();
  failures_.clear();
  failingSince_ = 0;
  // With the map empty this gives all of this link's records back to the server's total.
  CountFailures();
  if (!removed_) {
    removed_ = true;
    server_->RemoveConnection(this);
  }
}

DataPipe::State IncomingConnection::DataPipeOnState(DataPipe* reporter, State state,
                                                    const DataPipeError& error) {
  // Runs before the base class handles the state, while the joints can still be closed in order.
  if (state > kReady) Fail();
  return DataPipe::DataPipeOnState(reporter, state, error);
}

// Posts itself again while any joint is left in either set, so the pipe closes only after the
// other threads have answered. Repeating is harmless: Fail returns at once and counted_ lets the
// server be told a single time.
void IncomingConnection::Close() {
  Fail();
  if (!sockets_.empty() || !closing_.empty()) {
    // The joints go on the other links' threads first.
    RunInNetworkThread([this] { Close(); });
    return;
  }
  if (counted_) {
    counted_ = false;
    server_->ConnectionClosed();
  }
  DataPipe::Close();
}

}  // namespace RelayServer
