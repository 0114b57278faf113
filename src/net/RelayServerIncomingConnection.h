#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/PeerID.h"
#include "logging/LogThrottle.h"
#include "net/DataPipe.h"
#include "net/RelayPacketHeader.h"

class TcpSocketPipe;

namespace RelayServer {

class Server;
class Socket;
struct Offer;
struct PendingConnectRequest;

// What one link, the links of one address (a party), of one block of
// addresses, or of all parties together have made the relay queue at links
// that have not yet taken it: past its share a party's links that queued
// much of it are read no further until those links drain, so that parties
// cannot fill the relay's memory with what they send towards links that
// never read, by any kind of packet, however many addresses they hold, and a
// link that queued little (another agent behind the same NAT) is still read.
struct Party {
  std::atomic<uint64_t> unread{0};
  // The party this one lies in (a link's address, an address's block, a
  // block's the relay's total), whose count also counts this one's.
  std::shared_ptr<Party> within;
  void Add(uint64_t bytes) {
    for (Party* party = this; party != nullptr; party = party->within.get())
      party->unread.fetch_add(bytes, std::memory_order_relaxed);
  }
  void Take(uint64_t bytes) {
    for (Party* party = this; party != nullptr; party = party->within.get())
      party->unread.fetch_sub(bytes, std::memory_order_relaxed);
  }
  uint64_t Unread() const { return unread.load(std::memory_order_relaxed); }
};

// The relay server's end of one relay client's link, directly on the
// accepted connection: reads the client's packets and turns each into an
// action of the server (registration, a connect request) or hands it to one
// of its joints, which writes to the other client. It writes nothing by
// itself but the refusal of a connect request. Payload is never buffered: each
// piece goes to the joint as it arrives.
//
// Threads: the pool's network thread; other threads reach it only by
// functions posted there. Owned by the server's lists through shared
// pointers with DataPipe::Delete.
class IncomingConnection final : public DataPipe,
                                 public std::enable_shared_from_this<IncomingConnection> {
 public:
  // The client stops being read while more than this waits for the other
  // side of the joint it feeds, and is read again below kResumeReading.
  static constexpr uint64_t kStopReading = 16 * 1048576;
  static constexpr uint64_t kResumeReading = 4 * 1048576;
  // The client stops being read while more than this of refusals written
  // to it may wait untaken, and is read again once it has taken them: a
  // requester that never reads would otherwise have a refusal queued for
  // each CONNECT it sends. The bytes a joint feeds it are bounded by the
  // sender's hold instead, and do not hold it.
  static constexpr uint64_t kStopReadingAfterRefusals = 65536;
  // The links of an address, or of a block of addresses, stop being read
  // while more than their share of what they sent waits at links that have
  // not taken it, and are read again below a quarter of it. The share is
  // kStopReadingParty while the relay holds little, and shrinks as what all
  // parties hold together nears kStopReadingAll, to kLeastShare there, and
  // on to nothing at kHoldingAll: a link's own share, and what one read
  // turn takes of a payload, shrink with it, so that however many parties
  // and links flood, all together hold at most about kHoldingAll and each
  // link past it one turn of headers (kReadTurnHeaders), while a link that
  // queued nothing is still read. Each write
  // counts kWriteCost beyond its bytes, what it costs the relay while queued
  // (its record, its span, the task that carries it across threads), so
  // that the bound holds for a flood of 30-byte packets in count as for
  // data in bytes.
  static constexpr uint64_t kStopReadingParty = kStopReading;
  static constexpr uint64_t kStopReadingAll = 64 * 1048576;
  static constexpr uint64_t kLeastShare = 65536;
  static constexpr uint64_t kHoldingAll = kStopReadingAll + kStopReadingAll / 4;
  // While its party is past its share, a link is held once more than this
  // (or the share, when less) of its own waits, and read again below a
  // quarter of it.
  static constexpr uint64_t kStopReadingPartyLink = 1048576;
  static constexpr uint64_t kWriteCost = 256;
  // A party's share while all parties together hold total.
  static uint64_t ShareOf(uint64_t total);
  // One readiness event of the client reads this many bytes of packet
  // headers at most, besides the payloads they carry: each header may cost
  // the server a CONNECT's work, and a pass over a thousand flooding links
  // would otherwise outlast a newcomer's handshake.
  static constexpr size_t kReadTurnHeaders = 64;
  // Past kHoldingAll a link that holds nothing is still read a turn, which
  // it may leave queued at links that never read, and each of thousands of
  // links may: the turn of headers (and of payload past what the link's
  // share grants) shrinks as all parties together hold more of kFloorsAll
  // over kHoldingAll, to one header there, so that however many links come
  // in whatever order, all together hold at most about kHoldingAll and
  // kFloorsAll, and past it one header's worth a link, while a link that
  // holds nothing is always read.
  static constexpr uint64_t kFloorsAll = 8 * 1048576;
  // One read turn's bytes of headers while all parties together hold total.
  static uint64_t HeaderTurn(uint64_t total);

  IncomingConnection(ConnectionPool* pool, Server* server, bool onLocalNetwork, TRANSPORT transport,
                     const SockAddr& remote,
                     std::shared_ptr<Party> party = std::make_shared<Party>());
  ~IncomingConnection() override;

  // Writes to the client; nothing once the link fails. What is written
  // for a party counts as its until the client has taken it; counted, it
  // was counted already (with its write's cost) when it was queued on
  // another thread.
  bool Write(PacketSpan&& span) override { return Write(std::move(span), nullptr); }
  bool Write(std::span<const uint8_t> bytes) override { return Write(bytes, nullptr); }
  bool Write(PacketSpan&& span, const std::shared_ptr<Party>& from, bool counted = false);
  bool Write(std::span<const uint8_t> bytes, const std::shared_ptr<Party>& from);
  // This link's own count, within its address's.
  const std::shared_ptr<Party>& GetParty() const { return party_; }
  // Hands the read gate to the socket end and joins the pool's 50-ms pass.
  void StartNT() override;
  // The 50-ms pass: publishes the output backlog, reads again when the
  // joint it fed has drained.
  void FlushPendingWriteData() override;
  void DataPipeOnDataStart(DataPipe* lower, std::span<uint8_t>* received,
                           SocketPipe::WriteContinue* next) override;
  State DataPipeOnState(DataPipe* reporter, State state, const DataPipeError& error) override;
  // Waits, a turn of the thread at a time, until no joint is left.
  void Close() override;

  // A CONNECT of the client, or replayed. A second CONNECT of a key whose
  // offers are open is the same CONNECT.
  void OnConnect(uint8_t* header);
  // Requester's thread: winner's target answered ACCEPT first: the key
  // names winner from now on and the other offers are withdrawn. False,
  // nothing changed, when the offer was withdrawn meanwhile.
  bool AdoptOffer(const Relay::ConnectionID& key, const std::shared_ptr<Socket>& winner);
  // Requester's thread: joint's target answered the offer with CLOSE before
  // any ACCEPT: a failure of refusedBy for this link; when no offer of the
  // CONNECT is left it goes to another link of the target's, or the client
  // hears the CLOSE.
  void OnOfferRefused(const Relay::ConnectionID& key, const std::shared_ptr<Socket>& joint,
                      const IncomingConnection* refusedBy);
  // The offers of this link's CONNECTs beyond each one's first.
  size_t ExtraOffers() const { return extraOffers_; }
  // Requester's thread: offer lost places of its extra offers to another
  // address's requester: as many of its unanswered offers are withdrawn,
  // the newest first, none counted as a failure of its link.
  void OfferGaveWay(const std::shared_ptr<RelayServer::Offer>& offer);
  // Requester's thread: the server gave the CONNECT's place among the
  // waiting to another address's: it is given up, and the client hears
  // CLOSE.
  void WaitingGaveWay(const std::shared_ptr<RelayServer::Offer>& offer);
  void ReplayPendingConnects(const std::vector<PendingConnectRequest>& requests);
  void RejectConnect(const Relay::ConnectionID& key);
  // Erases key when it names joint (any joint when null).
  // True when it erased one.
  bool DropSocket(const Relay::ConnectionID& key, const Socket* joint = nullptr);
  // The joint under key leaves the map for the closing set.
  void ReleaseSocket(const Relay::ConnectionID& key, const std::shared_ptr<Socket>& joint);
  void EraseClosingSocket(Socket* joint);
  // Drops joint's key here and lets other's closing set go; true when the
  // key named joint.
  bool RemoveSocket(const Relay::ConnectionID& key,
                    const std::shared_ptr<IncomingConnection>& other,
                    const std::shared_ptr<Socket>& joint);
  // Enters joint under key; false, nothing changed, when key names a joint
  // that joins this link to another requester than requester.
  bool InsertSocket(const Relay::ConnectionID& key, const std::shared_ptr<Socket>& joint,
                    const IncomingConnection* requester);
  void CloseAllSockets();

  int ConnectionRank(bool preferUtp2Lan) const;
  // The joints this link's CONNECTs made that are open.
  size_t OwnJoints() const { return ownJoints_; }
  // The joints to target that failed this link lately (refused, left
  // unanswered until this link gave up, or ended within the server's
  // handshake time): the choice among a target's links avoids them, so that
  // a registrant of a PeerID that cannot complete a handshake does not take
  // every connection meant for the PeerID's agent.
  uint32_t FailuresWith(const IncomingConnection* target) const;
  // The number the next registration would get at target's last failure
  // for this link (0 without one): failures counted at a registration
  // before it are one fewer.
  uint64_t LastFailureAt(const IncomingConnection* target) const;
  // Failure records of this many targets at most (about 80 bytes each):
  // past it the records of links that are gone go, else those noted
  // longest ago. The relay port admits far fewer links at once (an eighth
  // of the file budget), so a record of a live link is not given up while
  // the links that are gone make room, and a requester's walk past a crowd
  // of silent registrants of one PeerID is not undone. A link's share
  // shrinks as the records of all links near kAllFailureRecords, to
  // kLeastFailureRecords past it, so that many requesters, each failed by
  // many links, cannot make the records fill the relay's memory.
  static constexpr size_t kMaxFailureRecords = 8192;
  static constexpr size_t kAllFailureRecords = 32768;
  static constexpr size_t kLeastFailureRecords = 64;
  // The targets this link keeps failure records of.
  size_t FailureRecords() const { return failures_.size(); }
  // A link's share of failure records while all links keep all.
  static size_t FailureRecordShare(uint64_t all);
  // Unique in the process, never reused: names the link in failure records.
  uint64_t Serial() const { return serial_; }
  // The pool's second, by which joints are timed.
  int64_t Second() const { return PoolSecond(); }
  const PeerID& GetRegisteredPeer() const { return registered_; }
  // Also numbers the registration, in the order of all registrations.
  void SetRegisteredPeer(const PeerID& peer);
  uint64_t Registration() const { return registration_; }
  // The number the next registration will get when this link noted its first
  // standing failure, 0 while it has none: a link registered since then has
  // not yet been offered a CONNECT by this one.
  uint64_t FailingSince() const { return failingSince_; }
  bool IsOnLocalNetwork() const { return onLocalNetwork_; }
  TRANSPORT GetLinkTransport() const { return transport_; }
  const SockAddr& GetRemote() const { return remote_; }
  // Bytes written to the client and not yet taken by its socket; any thread.
  uint64_t OutputBacklog() const { return outputBacklog_.load(std::memory_order_relaxed); }
  bool IsReadingHeld() const { return readGate_->load(); }
  size_t SocketCount() const { return sockets_.size(); }
  // The joints of the map, or of the closing set.
  std::vector<std::shared_ptr<Socket>> Joints(bool closing = false) const;
  size_t ClosingCount() const { return closing_.size(); }
  // The counted line of the link's registration: a client may send its
  // REGISTERs by the thousand.
  LogThrottle& RegisteredLine() { return registeredLine_; }

 private:
  // A joint of the socket map; own when this link's CONNECT made it.
  struct Entry {
    std::shared_ptr<Socket> joint;
    bool own = false;
  };
  using SocketMap = std::unordered_map<Relay::ConnectionID, Entry>;
  using OfferMap = std::unordered_map<Relay::ConnectionID, std::shared_ptr<Offer>>;

  // header's CONNECT offered to the links the server chooses: a new one, or
  // again after every offer was refused by refusedBy at the last, or its
  // next wave; the CONNECT is forwarded through each new joint. True when
  // it has open offers.
  bool MakeOffers(uint8_t* header, const std::shared_ptr<RelayServer::Offer>& offer,
                  const IncomingConnection* refusedBy, bool nextWave);
  // Every open offer of key is withdrawn: CLOSE to each target, a failure of
  // each one that did not answer. False when key has no open offers.
  bool WithdrawOffers(Relay::ConnectionID key);
  // A failure of joint's target unless it accepted, or counted gives way.
  void Withdraw(const Relay::ConnectionID& key, const std::shared_ptr<Socket>& joint,
                bool counted = true);
  // The answer time passed for some open offers: their next waves.
  void OfferNextWaves();
  // The extra offers' count follows offer's joints, from before.
  void RecountOffers(RelayServer::Offer& offer, size_t before);
  static size_t Extra(const RelayServer::Offer& offer);

  void Enter(const Relay::ConnectionID& key, const std::shared_ptr<Socket>& joint, bool own);
  // current_ while this link still holds it under currentKey_, else null.
  Socket* CurrentJoint();
  void Erase(SocketMap::iterator entry);
  // An own joint ended: a failure of its target when it was accepted and
  // ended within the handshake time, the target's record cleared when later.
  void NoteEnded(const Socket& joint);
  void NoteFailure(const IncomingConnection* target);
  // Room for one more record within share: the records of links that are
  // gone go, then those noted longest ago.
  void TrimFailures(size_t share);
  // The server's count of all records follows this link's.
  void CountFailures();
  // The packets in received, taken whole.
  void TakeReceived(std::span<uint8_t>* received);
  void OnPacketHeader(uint8_t* header);
  void OnClose(uint8_t* header);
  void Fail();
  // Publishes the output backlog and lets each party's bytes the client has
  // taken go.
  void PublishBacklog();
  // A write of bytes for from waits for the client; counted, its bytes
  // were counted as they were queued on another thread.
  void NoteFed(const std::shared_ptr<Party>& from, uint64_t bytes, bool counted);
  // Every party's bytes here go (the link failed: they are never sent).
  void ReleaseFed();
  // The read gate follows the holds.
  void UpdateReadGate();
  // The party's links are read no further while it has too much unread.
  void HoldForParty();
  // The share of a link of a party past its share, by what all parties
  // hold now.
  uint64_t LinkShare() const;
  // What all parties hold now (0 for a link outside the server's total).
  uint64_t AllUnread() const;
  // What a read turn takes of the payload being read: at most a link's
  // share, so that a link's turns past its hold stay small however many
  // links read.
  uint64_t PayloadTurn() const;
  // Whether its address's or its block's count is past 1/divisor of the
  // share now; *linkPast whether the link's own is past 1/divisor of a
  // link's.
  bool PastShare(uint64_t divisor, bool* linkPast) const;

  Server* server_;
  const uint64_t serial_;
  SocketMap sockets_;
  size_t ownJoints_ = 0;
  // Target link's serial -> its failures for this link.
  struct FailureRecord {
    uint32_t count = 0;
    // The number the next registration would get at the last failure.
    uint64_t lastAt = 0;
    // This link's count of failures noted, at the last one.
    uint64_t noted = 0;
    std::weak_ptr<const IncomingConnection> link;
  };
  uint64_t failuresNoted_ = 0;
  OfferMap offers_;
  size_t extraOffers_ = 0;
  // The monotonic milliseconds when an open offer's answer time ends first.
  uint64_t nextWaveMs_ = UINT64_MAX;
  bool wavePosted_ = false;
  std::unordered_map<uint64_t, FailureRecord> failures_;
  // failures_'s size as the server counts it.
  size_t failuresCounted_ = 0;
  uint64_t failingSince_ = 0;
  uint64_t registration_ = 0;
  std::set<std::shared_ptr<Socket>> closing_;
  PeerID registered_;
  const bool onLocalNetwork_;
  const TRANSPORT transport_;
  const SockAddr remote_;
  // The joint the payload being read is for, under currentKey_; read only
  // through CurrentJoint(), since a write to the other side can end the
  // joint while the payload is read.
  Socket* current_ = nullptr;
  Relay::ConnectionID currentKey_{};
  uint64_t remaining_ = 0;
  bool failed_ = false;
  bool removed_ = false;
  bool counted_ = true;
  uint8_t header_[Relay::PacketHeader::kSize] = {};
  size_t headerFill_ = 0;
  std::atomic<uint64_t> outputBacklog_{0};
  std::shared_ptr<std::atomic<bool>> readGate_ = std::make_shared<std::atomic<bool>>(false);
  // The joint whose other side holds this link's reading, while it does.
  std::shared_ptr<Socket> heldBy_;
  // Every byte handed to the socket end; less the output backlog, what the
  // client has taken.
  uint64_t written_ = 0;
  // The refusals written since the client last had taken all of them, and
  // where the last one ends in written_'s count.
  uint64_t refusedBytes_ = 0;
  uint64_t refusedEnd_ = 0;
  // Reading is held until the client takes the refusals queued to it.
  bool heldByRefusals_ = false;
  // Reading is held until the party's bytes at other links drain.
  bool heldByParty_ = false;
  const std::shared_ptr<Party> party_;
  // The writes for a party not yet taken by the client, in written order;
  // each ends at end in written_'s count.
  struct Fed {
    std::shared_ptr<Party> party;
    uint64_t bytes = 0;
    uint64_t end = 0;
  };
  std::deque<Fed> fed_;
  TcpSocketPipe* socketEnd_ = nullptr;
  LogThrottle registerLine_;
  LogThrottle registeredLine_;
};

}  // namespace RelayServer
