#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/PeerID.h"
#include "logging/LogThrottle.h"
#include "net/Network.h"
#include "net/RelayPacketHeader.h"
#include "net/RelayServerLocalSubnet.h"
#include "net/RelayServerPendingConnects.h"
#include "net/TcpListenSocketPipe.h"
#include "net/util/PartyAddress.h"
#include "net/util/SockAddr.h"
#include "util/CoTask.h"
#include "util/CoUtil.h"

class TransferSettings;

// The relay server of the proxy role: agents that cannot reach each other
// keep a relay link to it, register their PeerID and have their virtual
// connections joined to another registered agent's. The server opens no
// connection of its own: it only joins links that reached it, and only
// across its site's boundary (RelayServerLocalSubnet.h).
namespace RelayServer {

class IncomingConnection;
class PendingSocksConnection;
class Server;
class Socket;
class SocksConnection;
struct Offer;
struct Party;

// Accepted connections on the relay port are relay client links.
class ListenConnection final : public TcpListenSocketPipe {
 public:
  ListenConnection(ConnectionPool* pool, const SockAddr& address, Server* server);
  ~ListenConnection() override = default;
  void OnAcceptedPipe(TcpSocketPipe* pipe) override;

 private:
  Server* server_;
};

// Threads: built, stopped and destroyed on the core thread; links call it
// on their own network threads. The server mutex guards the unregistered
// list, the pending list and the registry; nothing is posted under it but
// the replays and forced closes, which only enqueue.
class Server : public RelayListenSource {
 public:
  class SocksConnections;

  struct Settings {
    int64_t timeout = 30;
    bool preferUtp2Lan = false;
    bool allowWanTunnels = false;
    std::vector<std::string> localAddresses = {};
    // CONNECTs waiting for their target to register, over all links; as
    // many again may wait offered to a registered target's links and not
    // yet answered. Of each, the requesters of one address hold at most a
    // PendingConnects::kSourceShare-th.
    size_t maxPending = 65536;
    // How long every offer of a CONNECT may stay unanswered before the next
    // links of its target's PeerID are offered it too: a working agent's
    // client answers a CONNECT at once.
    int64_t answerMs = 2000;
    // Offers beyond each CONNECT's first, over all links. When so many are
    // open, a requester whose address holds fewer than the address holding
    // the most takes the places of that address's oldest offers, so that
    // the requesters of some addresses cannot keep every other requester's
    // waves from growing.
    size_t maxOffers = 2048;
  };
  // A link's CONNECTs, waiting for their target or joined, at most: so many
  // may wait, and the target of joints sees at most so many of one link.
  static constexpr size_t kMaxRequestsPerLink = 1024;
  // Links offered a CONNECT at once in its second wave, twice as many in
  // each later one; the first goes to one link. So a later registrant of a
  // PeerID is offered a CONNECT only once every earlier one left it
  // unanswered for the answer time, and a crowd of N silent registrants
  // ahead of an agent costs a requester about log2(N / 16) answer times,
  // not one of its own waits each.
  static constexpr size_t kOfferWave = 32;

  // What a call of Connect offers: a new CONNECT, the same one again after
  // every offer so far was refused, or its next wave.
  enum class Wave { kFirst, kAfterRefusal, kNext };

  // pool runs the server's listeners.
  Server(const Settings& settings, ConnectionPool* pool);
  static Settings ReadSettings(const TransferSettings& settings);
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The relay port's listener, or with socks the SOCKS port's.
  TcpListenSocketPipe* MakeListener(ConnectionPool* pool, const SockAddr& address,
                                    bool socks) override;

  // ---- Network threads.
  // Takes over an accepted pipe (TCP here; the uTP accept paths hand theirs
  // in the same way) as a new relay client link.
  void OnRelayConnectionAccepted(DataPipe* accepted);
  // The UDP managers' accept paths: every accepted uTP connection is a
  // relay client link too.
  void OnIncomingPipe(DataPipe* pipe) override { OnRelayConnectionAccepted(pipe); }
  void ConnectionRegistered(IncomingConnection* link, const PeerID& peer);
  // The joints that offer requester's CONNECT of target, each with offer
  // (the console's bridge has none), or none (pending, refused, or no link
  // left to offer). After a refusal by refusedBy (every offer so far
  // answered with CLOSE) it goes to another link of the target's with fewer
  // failures for requester, or is refused, never left waiting. The next wave
  // refuses nothing: it offers what is left, within the bounds.
  std::vector<std::shared_ptr<Socket>> Connect(IncomingConnection* requester,
                                               const PeerID& requesterPeer,
                                               const Relay::ConnectionID& target,
                                               const std::shared_ptr<Offer>& offer, Wave wave,
                                               const IncomingConnection* refusedBy = nullptr);
  // A relay client's CONNECT to the console: joined to a console tunnel,
  // refused, or (null) waiting with the other pending requests.
  std::shared_ptr<Socket> ConnectToMc(IncomingConnection* requester, const PeerID& requesterPeer,
                                      const Relay::ConnectionID& target);
  bool IsRegistered(IncomingConnection* link);
  void RemoveConnection(IncomingConnection* link);
  // requester's own pending requests for target are dropped.
  void CancelPending(IncomingConnection* requester, const Relay::ConnectionID& target);
  void ConnectionClosed() { live_.fetch_sub(1); }

  // ---- The console's SOCKS tunnels: the network thread of GetPool, where
  // the tunnels and the SOCKS listeners live, unless said otherwise.
  void OnSocksConnectionAccepted(DataPipe* accepted);
  // A tunnel completed its handshake.
  void OnSocksConnectionReady(SocksConnection* tunnel);
  // A tunnel rose above ready: it leaves the registry.
  void OnSocksConnectionEnded(SocksConnection* tunnel);
  // Core thread: the agent's console client now uses the console
  // connection that runs over connection. That validates the current tunnel
  // only when it is that connection: a console connection made directly
  // vouches for no tunnel.
  virtual void OnMcConnectionValidated(const DataPipe* connection);
  // Hands the current tunnel to the agent's console client, on the core
  // thread; without one the tunnel is released.
  virtual void McSocksConnectionAvailable(SocksConnection* tunnel);
  virtual void OnMcSocksConnectionLost() {}
  void TakeMcSocksConnection();
  // After validation or a new ready tunnel: waiting users get tunnels.
  void OnSocksTunnelsChanged();
  void DeliverPendingMCConnects();
  // Any thread: pipe (of GetPool, owned by the caller) gets the next
  // tunnel from the validated source, whose second reply names reply; until
  // then what it writes is kept.
  void AttachToSocksConnection(DataPipe* pipe, const SockAddr& reply);
  SocksConnections& Socks() { return *socks_; }

  // ---- Core thread.
  // Forces every registered link and console tunnel to fail and waits
  // until each is gone, at most twice the time-out; what is left then is
  // logged.
  CoTask::BaseTask<std::suspend_always> Stop(CoUtil::Scheduler& scheduler) override;

  // True when Stop gave up: links left may still call the server, which
  // must then outlive them (the network shutdown keeps it).
  bool StopTimedOut() const override { return stopTimedOut_; }

  // ---- Any thread.
  bool IsOnLocalNetwork(const SockAddr& address) const;
  int64_t LiveConnections() const { return live_.load(); }
  // A joint that ends sooner than this after it was made, from either side,
  // has not carried a tunnel: its requester counts it as a failure of the
  // target's link (a handshake that failed, most often).
  int64_t HandshakeSeconds() const { return 2 * timeout_; }
  int64_t AnswerMs() const { return answerMs_; }
  // Offers beyond each CONNECT's first that are open, over all links.
  size_t OpenOffers() const { return openOffers_.load(); }
  // Requester's thread: offer's extra offers, from before to after; the
  // places it holds follow when they fall.
  void CountOffers(Offer& offer, size_t before, size_t after);
  // Places of extra offers held, over all links (each an open extra offer,
  // or one whose withdrawal is on its way to its requester's thread).
  size_t OfferPlaces();
  // The places offer holds: its extra offers beyond them lost theirs.
  size_t OfferPlacesOf(const Offer& offer);
  // The CONNECT is no longer offered and unanswered (taken, refused or
  // given up): its place among the waiting goes. Any thread.
  void EndWaiting(Offer& offer);
  // CONNECTs offered to a registered target and unanswered, over all links.
  size_t WaitingCount();
  ConnectionPool* GetPool() const { return pool_; }
  // The party of remote's address, shared by all its links, within its
  // block's (an IPv4 /24, an IPv6 /48), within the total of all.
  std::shared_ptr<Party> PartyOf(const SockAddr& remote);
  // What all parties have the relay queue at links that have not taken it.
  uint64_t QueuedForAll() const;
  // The failure records all links keep (IncomingConnection::FailuresWith);
  // any thread.
  uint64_t FailureRecordsOfAll() const { return failureRecords_.load(std::memory_order_relaxed); }
  void CountFailureRecords(int64_t change) {
    failureRecords_.fetch_add(static_cast<uint64_t>(change), std::memory_order_relaxed);
  }
  bool PreferUtp2Lan() const { return preferUtp2Lan_; }
  size_t PendingCount();
  // The pending requests visited so far (PendingConnects::Steps).
  uint64_t PendingSteps();
  size_t RegisteredCount();
  // The first link registered as peer, or null.
  std::shared_ptr<IncomingConnection> FindRegistered(const PeerID& peer);
  // The counted lines of what a client's packets cause, by kind: refused
  // CONNECTs (IncomingConnection::RejectConnect), and joints made or
  // dropped.
  LogThrottle& RejectedLine() { return rejectedLine_; }
  LogThrottle& JointLine() { return jointLine_; }

 private:
  using Tunnels = std::list<std::shared_ptr<IncomingConnection>>;

  std::shared_ptr<Socket> ConnectSameThreadSocket(IncomingConnection* requester,
                                                  const Relay::ConnectionID& requesterKey,
                                                  IncomingConnection* target,
                                                  const std::shared_ptr<Offer>& offer);
  std::shared_ptr<Socket> ConnectCrossThreadSocket(
      IncomingConnection* requester, const std::shared_ptr<IncomingConnection>& target,
      const Relay::ConnectionID& requesterKey, const Relay::ConnectionID& targetKey,
      const std::shared_ptr<Offer>& offer);
  void DeliverPendingConnects(std::vector<PendingConnectRequest>&& requests);
  bool IsRegisteredLocked(IncomingConnection* link) const;
  // False (nothing queued) when the server has its most requests waiting.
  bool AddPendingLocked(IncomingConnection* requester, const Relay::ConnectionID& target);
  // Up to most places of extra offers for requester's offer, within the
  // party rule; the requesters whose places gave way are in *gaveWay, to be
  // told after the mutex is let go. The number of places taken.
  struct GaveWay {
    std::shared_ptr<IncomingConnection> link;
    std::shared_ptr<Offer> offer;
  };
  size_t TakeOfferPlacesLocked(IncomingConnection* requester, const std::shared_ptr<Offer>& offer,
                               size_t most, std::vector<GaveWay>* gaveWay);
  // A place among the CONNECTs offered and unanswered for requester's new
  // one; false when its address holds its share of them. When all are
  // taken, the oldest of the address holding the most gives way: its
  // requester is in *gaveWay, to be told after the mutex is let go.
  bool TakeWaitingLocked(IncomingConnection* requester, const std::shared_ptr<Offer>& offer,
                         std::vector<GaveWay>* gaveWay);
  // Each requester gives up its CONNECT that lost its place among the
  // waiting, and tells its client so.
  static void TellWaitingGaveWay(const std::vector<GaveWay>& gaveWay);
  // offer keeps at most count places, its newest given up.
  void TrimOfferPlacesLocked(Offer& offer, size_t count);
  // Each link withdraws the extra offers whose places it lost.
  static void TellGaveWay(const std::vector<GaveWay>& gaveWay);
  // The links of tunnels that requester's CONNECT goes to next, at most
  // most: of those it may be joined to and offer has not been offered to,
  // the ones with the fewest failures for requester, the earliest
  // registered among equals; after a refusal by refusedBy only those with
  // fewer failures than it.
  // Anyone may register any id, so neither a later registration nor a
  // transport of the registrant's choice moves a link in front of one that
  // works.
  std::vector<std::shared_ptr<IncomingConnection>> ChooseLocked(
      const Tunnels& tunnels, const IncomingConnection* requester, const Offer& offer, size_t most,
      const IncomingConnection* refusedBy) const;
  // A tunnel for a relay client expecting location, or null with *mayWait
  // set when the request can wait for one.
  SocksConnection* TunnelForRelay(McExpectedLocation location, bool* mayWait);
  void DeliverPendingConnections();
  void LogNoValidatedConsole();
  void CloseAllConnections();

  const int64_t timeout_;
  const int64_t answerMs_;
  const size_t maxOffers_;
  std::atomic<size_t> openOffers_{0};
  std::mutex lock_;
  // The places of extra offers, by the requester's address (under lock_).
  struct OfferPlace {
    SockAddr party;
    std::weak_ptr<IncomingConnection> requester;
    std::weak_ptr<Offer> offer;
  };
  AddressShares offerShares_;
  std::unordered_map<uint64_t, OfferPlace> offerPlaces_;
  uint64_t nextOfferPlace_ = 0;
  std::unordered_map<IncomingConnection*, std::shared_ptr<IncomingConnection>> unregistered_;
  PendingConnects pending_;
  // The CONNECTs offered and unanswered (each holds its first offer's
  // joint), by the requester's address and in all: links by the thousand
  // each keeping a thousand would otherwise hold the relay's memory.
  AddressShares waitingShares_;
  std::unordered_map<uint64_t, OfferPlace> waitingPlaces_;
  uint64_t nextWaitingPlace_ = 1;
  LogThrottle waitingFullLine_;
  // Any client can send links, REGISTERs and CONNECTs and open SOCKS
  // connections by the thousand: every line they cause is counted, a line a
  // second per kind and server.
  LogThrottle waitingLine_;
  LogThrottle rejectedLine_;
  LogThrottle linkLine_;
  LogThrottle jointLine_;
  LogThrottle consoleLine_;
  LogThrottle noConsoleLine_;
  LogThrottle socksReadyLine_;
  LogThrottle socksEndedLine_;
  std::unordered_map<PeerID, Tunnels> registry_;
  // The parties of the links' addresses, and of the blocks they lie in
  // (under lock_); those whose links are all gone are dropped as the maps
  // grow. Every block's count is also the total's.
  std::map<SockAddr, std::weak_ptr<Party>> parties_;
  std::map<SockAddr, std::weak_ptr<Party>> blocks_;
  size_t partiesSwept_ = 0;
  size_t blocksSwept_ = 0;
  const bool preferUtp2Lan_;
  std::atomic<int64_t> live_{0};
  const std::vector<LocalSubnet> subnets_;
  const bool allowWanTunnels_;
  const std::shared_ptr<Party> total_;
  std::atomic<uint64_t> failureRecords_{0};
  ConnectionPool* pool_;
  bool stopTimedOut_ = false;
  std::unique_ptr<SocksConnections> socks_;
};

}  // namespace RelayServer
