/*
 * Pairs relay clients by PeerID and bridges them to the console over SOCKS tunnels. An accepted
 * link waits in unregistered_ until ConnectionRegistered moves it to registry_. A CONNECT is then
 * joined to links of the target id, bridged to a tunnel, or kept in pending_ and replayed when the
 * target or a tunnel turns up. lock_ guards the registries, the pending list and the address
 * shares, and links on other threads are reached through posted tasks. The tunnel lists in socks_
 * belong to the thread of pool_ instead. Stop empties what the destructor checks.
 */
#include "net/RelayServer.h"

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "core/CoreClock.h"
#include "core/SyncError.h"
#include "core/SyncManager.h"
#include "core/SyncMessageThread.h"
#include "core/TransferSettings.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "logging/LogThrottle.h"
#include "net/DataPipeInfo.h"
#include "net/RelayMCPipe.h"
#include "net/RelayServerCrossThreadSocket.h"
#include "net/RelayServerIncomingConnection.h"
#include "net/RelayServerPendingSocksConnection.h"
#include "net/RelayServerSocket.h"
#include "net/RelayServerSocksConnection.h"
#include "net/RelayServerSocksConnections.h"
#include "net/util/PartyAddress.h"
#include "orx/ManagedClient.h"

namespace RelayServer {

namespace {

// The console's own ids: the kind byte above 0x1F with its low four bits 2.
bool IsConsolePeer(const PeerID& peer) {
  // The kinds 0x22 and 0x32 pass; 0x12 fails the first test and 0x23 the second.
  const uint8_t kind = peer.data()[0];
  return kind > 0x1F && (kind & 0x0F) == 2;
}

}  // namespace

// ---- ListenConnection

ListenConnection::ListenConnection(ConnectionPool* pool, const SockAddr& address, Server* server)
    : TcpListenSocketPipe(pool, address, true, true), server_(server) {
  AdmitThrough(&IncomingAdmission::ForRelay());
}

void ListenConnection::OnAcceptedPipe(TcpSocketPipe* pipe) {
  server_->OnRelayConnectionAccepted(pipe);
}

// ---- Server

Server::Settings Server::ReadSettings(const TransferSettings& settings) {
  Settings read;
  read.timeout = settings.GetInt(TransferSettings::kNetDefaultTimeout);
  read.preferUtp2Lan = settings.GetBool(TransferSettings::kPreferUtp2Lan);
  read.allowWanTunnels = settings.GetBool(TransferSettings::kProxyServerAllowWanTunnels);
  read.localAddresses = settings.GetStringList(TransferSettings::kProxyServerLocalAddrs);
  const int64_t maxPending = settings.GetInt(TransferSettings::kProxyServerMaxPendingConnects);
  // A negative setting cast to size_t would become an enormous limit, so anything below 1 is taken
  // as 0.
  read.maxPending = maxPending > 0 ? static_cast<size_t>(maxPending) : 0;
  return read;
}

// The division for waitingShares_ rounds down, and the floor of 1 keeps a maxPending smaller than
// kSourceShare from giving an address a share of 0.
Server::Server(const Settings& settings, ConnectionPool* pool)
    : timeout_(settings.timeout),
      answerMs_(settings.answerMs),
      maxOffers_(settings.maxOffers),
      // Ties between addresses holding as many go by age alone: a wave
      // takes its places at once.
      offerShares_({settings.maxOffers, settings.maxOffers, 0}, AddressShares::AtShare::kRefuse),
      pending_(settings.maxPending),
      waitingShares_({std::max<size_t>(1, settings.maxPending / PendingConnects::kSourceShare),
                      settings.maxPending, 0},
                     AddressShares::AtShare::kRefuse),
      preferUtp2Lan_(settings.preferUtp2Lan),
      subnets_(ParseLocalSubnets(settings.localAddresses)),
      allowWanTunnels_(settings.allowWanTunnels),
      total_(std::make_shared<Party>()),
      pool_(pool),
      socks_(std::make_unique<SocksConnections>()) {}

Server::~Server() {
  LogDebug(LogCategory::kNetwork | LogCategory::kDetail29,
           "RelayServer: RelayServer::Server=%p removed", this);
  // By now no link may be alive or registered and no tunnel queued, which is the state Stop works
  // towards.
  std::lock_guard<std::mutex> hold(lock_);
  if (live_.load() != 0 || !registry_.empty()) ASSERT_FAILED();
  if (!socks_->ready.empty() || !socks_->handshaking.empty() || !socks_->pending.empty()) {
    ASSERT_FAILED();
  }
}

TcpListenSocketPipe* Server::MakeListener(ConnectionPool* pool, const SockAddr& address,
                                          bool socks) {
  if (socks) return new SocksListenConnection(pool, address, this);
  return new ListenConnection(pool, address, this);
}

// Builds the chain address, block, total_, so that an address's party lies within its block's and
// that one within the whole server's. The maps hold weak pointers: a party lives as long as its
// holders do, and the next link from the same address either shares it or starts a fresh one in
// the same slot.
std::shared_ptr<Party> Server::PartyOf(const SockAddr& remote) {
  const SockAddr key = PartyAddressOf(remote);
  std::lock_guard<std::mutex> hold(lock_);
  std::weak_ptr<Party>& slot = parties_[key];
  std::shared_ptr<Party> party = slot.lock();
  if (party == nullptr) {
    // One holder of many addresses is one party by its block, however many
    // it uses.
    std::weak_ptr<Party>& blockSlot = blocks_[AddressBlockOf()(key).back()];
    std::shared_ptr<Party> block = blockSlot.lock();
    if (block == nullptr) {
      block = std::make_shared<Party>();
      block->within = total_;
      blockSlot = block;
    }
    party = std::make_shared<Party>();
    party->within = std::move(block);
    slot = party;
  }
  // Expired slots are swept only after the map has outgrown twice its size after the last sweep
  // plus 64, which spreads the cost over many calls. If 100 entries survived, the next sweep comes
  // at 265. The party being returned survives, since the local pointer holds it.
  if (parties_.size() > 2 * partiesSwept_ + 64) {
    std::erase_if(parties_, [](const auto& entry) { return entry.second.expired(); });
    partiesSwept_ = parties_.size();
  }
  if (blocks_.size() > 2 * blocksSwept_ + 64) {
    std::erase_if(blocks_, [](const auto& entry) { return entry.second.expired(); });
    blocksSwept_ = blocks_.size();
  }
  return party;
}

uint64_t Server::QueuedForAll() const {
  return total_->Unread();
}

bool Server::IsOnLocalNetwork(const SockAddr& address) const {
  return RelayServer::IsOnLocalNetwork(subnets_, address);
}

void Server::OnRelayConnectionAccepted(DataPipe* accepted) {
  // Stop waits for live_ to reach zero, so the link is counted before anything else happens; the
  // stopping-pool path below takes the count back.
  live_.fetch_add(1);
  if (accepted->GetState() > DataPipe::kConnected) ASSERT_FAILED();
  ConnectionPool* pool = accepted->GetPool();
  if (!pool->IsRunning()) {
    // No link on a stopping pool; the stop must not wait for it.
    accepted->DeletePipePtr();
    live_.fetch_sub(1);
    return;
  }
  const SockAddr remote =
      accepted->GetInfo() != nullptr
          ? DataPipeInfo::AddressOrEmpty(accepted->GetInfo()->GetRemoteAddress())
          : SockAddr();
  const TRANSPORT transport = accepted->GetTransport();
  auto* link = new IncomingConnection(pool, this, IsOnLocalNetwork(remote), transport, remote,
                                      PartyOf(remote));
  std::shared_ptr<IncomingConnection> owner(
      link, [](IncomingConnection* pipe) { DataPipe::Delete(pipe); });
  // A zero count holds the line back; otherwise it is the number of such events since the last
  // line written. The other throttled lines here work the same way.
  if (const uint64_t count = linkLine_.Count()) {
    LogDebug(LogCategory::kNetwork | LogCategory::kDetail29,
             "RelayServer: RS got incoming relay connection %p from %p @ %a (%t since the last "
             "such line)",
             link, accepted, &remote, count);
  }
  link->BindWithNextNT(accepted);
  link->SetTimeoutNT(timeout_);
  // The start goes to the topmost pipe of the chain, which is the link itself when nothing sits
  // above it.
  DataPipe* top = link;
  while (top->GetUpper() != nullptr) top = top->GetUpper();
  top->StartNT();
  std::lock_guard<std::mutex> hold(lock_);
  // The map owns the link from here on, until ConnectionRegistered moves the pointer to registry_
  // or the link is removed.
  unregistered_.emplace(link, std::move(owner));
}

void Server::ConnectionRegistered(IncomingConnection* link, const PeerID& peer) {
  const SockAddr& remote = link->GetRemote();
  if (const uint64_t count = link->RegisteredLine().Count()) {
    LogDebug(LogCategory::kNetwork | LogCategory::kDetail29,
             "RelayServer: RS registered RC=%p as %04X from %a/%s (%t since the last such line)",
             link, static_cast<unsigned>(peer.ShortTag()), &remote, link->GetTransportName(),
             count);
  }
  TcpSocketPipe::EndAdmissionHandshakeOf(link);
  std::lock_guard<std::mutex> hold(lock_);
  auto it = unregistered_.find(link);
  // The link is missing when it was removed in the meantime or has registered before; a second
  // registration therefore changes nothing, neither its id nor its place in the list.
  if (it == unregistered_.end()) return;
  // Set under lock_, because RemoveConnection and IsRegisteredLocked use this id to find the
  // link's list in registry_.
  link->SetRegisteredPeer(peer);
  // In the order of registration: a REGISTER proves nothing of the id, so a
  // later one never goes in front of the links that were there.
  registry_[peer].push_back(std::move(it->second));
  unregistered_.erase(it);
  link->MarkTaken();
  // The registry already has the link at this point, so a replayed CONNECT can find it. Taking the
  // requests out under the same lock leaves no gap in which one could be queued for an id that has
  // just registered.
  DeliverPendingConnects(pending_.TakeFor(peer));
}

void Server::DeliverPendingConnects(std::vector<PendingConnectRequest>&& requests) {
  // Per requesting link, in the pending list's order; under the server mutex.
  std::map<IncomingConnection*, std::vector<PendingConnectRequest>> byLink;
  for (const PendingConnectRequest& request : requests)
    byLink[request.requester].push_back(request);
  for (auto& [requester, list] : byLink) {
    // A requester is alive while it has requests in the pending list.
    std::shared_ptr<IncomingConnection> link = requester->shared_from_this();
    // The list is shared so that copies of the posted task do not copy the requests.
    auto shared = std::make_shared<std::vector<PendingConnectRequest>>(std::move(list));
    // The task may run much later. The captured pointer keeps the link alive, and the registry is
    // asked again because the link may have been removed since the task was posted.
    link->RunInNetworkThread([this, link, shared] {
      if (IsRegistered(link.get())) link->ReplayPendingConnects(*shared);
    });
  }
}

// Needs lock_ held. The list may make room for the new request by dropping another one, whose
// requester must then hear a CLOSE; false means that the new request itself was not taken and the
// caller has to refuse it.
bool Server::AddPendingLocked(IncomingConnection* requester, const Relay::ConnectionID& target) {
  std::optional<PendingConnectRequest> gaveWay;
  if (!pending_.Add(requester, target, IsConsolePeer(target.peer), requester->GetRemote(),
                    &gaveWay)) {
    return false;
  }
  if (gaveWay) {
    // Its link is alive: it had a request waiting until now. The CLOSE goes
    // from the link's own thread.
    std::shared_ptr<IncomingConnection> link = gaveWay->requester->shared_from_this();
    const Relay::ConnectionID closed = gaveWay->target;
    link->RunInNetworkThread([link, closed] { link->RejectConnect(closed); });
  }
  return true;
}

// Picks up to most links for one CONNECT, best first: fewest counted failures, then earliest
// registration. Needs lock_ held, since it walks the registry's own list; the result holds shared
// pointers, so the chosen links outlive the lock.
std::vector<std::shared_ptr<IncomingConnection>> Server::ChooseLocked(
    const Tunnels& tunnels, const IncomingConnection* requester, const Offer& offer, size_t most,
    const IncomingConnection* refusedBy) const {
  const auto reachable = [&](const IncomingConnection& link) {
    // A link is not joined to itself, even when it asks for its own id, and the networks of both
    // sides must be allowed to meet.
    return &link != requester && IsCrossNetworkAllowed(requester->IsOnLocalNetwork(),
                                                       link.IsOnLocalNetwork(), allowWanTunnels_);
  };
  const auto joinable = [&](const IncomingConnection& link) {
    // The offer remembers the serials of links it has gone to, so later waves of the same CONNECT
    // pass over them.
    return reachable(link) && offer.offered.count(link.Serial()) == 0;
  };
  // A link registered after the requester's first standing failure, not
  // yet offered one, counts the most failures a tried link had when it
  // registered: so fresh registrations of the id never go in front of an
  // agent that was slow once, and a link that keeps failing after one
  // registered gives way to it.
  const uint64_t since = requester->FailingSince();
  // Of the tried links (failures noted), the most failures and the earliest
  // last failure among those that have that many: a fresh link counts them,
  // or one less when it registered before that failure. One pass, so that a
  // long list of links and records costs a CONNECT no more than their sum.
  uint32_t most_failures = 0;
  uint64_t earliest_at_most = UINT64_MAX;
  if (since != 0) {
    for (const std::shared_ptr<IncomingConnection>& link : tunnels) {
      if (!reachable(*link)) continue;
      const uint32_t failures = requester->FailuresWith(link.get());
      if (failures == 0) continue;
      const uint64_t at = requester->LastFailureAt(link.get());
      // A higher count restarts the earliest time, an equal one can only lower it. Links with 1
      // failure at 5, 3 at 9 and 3 at 7 leave 3 and 7.
      if (failures > most_failures) {
        most_failures = failures;
        earliest_at_most = at;
      } else if (failures == most_failures) {
        earliest_at_most = std::min(earliest_at_most, at);
      }
    }
  }
  const auto counted = [&](const IncomingConnection& link) {
    // A link with failures of its own keeps its real count. The estimate below is just for links
    // without a failure that registered after the requester's failures began.
    const uint32_t failures = requester->FailuresWith(&link);
    if (failures != 0 || since == 0 || link.Registration() < since || most_failures == 0)
      return failures;
    // Suppose the worst tried link has 2 failures, the last at 20. A link registered at 15 counts
    // 1 and goes before it; one registered at 25 counts 2, ties with it and falls behind by
    // registration order.
    return earliest_at_most <= link.Registration() ? most_failures : most_failures - 1;
  };
  // No other link is likelier to take a refused CONNECT than one with as
  // many failures as the link that refused it.
  const uint32_t below = refusedBy != nullptr ? requester->FailuresWith(refusedBy) : UINT32_MAX;
  // (failures, place in registration order)
  std::vector<std::pair<uint32_t, size_t>> ranked;
  // Pointers into tunnels, so that ranking a long list touches no reference counts; they stay
  // valid while lock_ is held.
  std::vector<const std::shared_ptr<IncomingConnection>*> links;
  size_t clean = 0;
  for (const std::shared_ptr<IncomingConnection>& link : tunnels) {
    if (!joinable(*link) || requester->FailuresWith(link.get()) >= below) continue;
    const uint32_t failures = counted(*link);
    ranked.emplace_back(failures, links.size());
    links.push_back(&link);
    // None comes before so many links without failures, in order.
    if (failures == 0 && ++clean == most) break;
  }
  const size_t count = std::min(most, ranked.size());
  // Pairs compare by failures first and place second, so (0, 3) comes before (1, 0), and equal
  // failures keep the order of registration. Only the first count entries need sorting.
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(count),
                    ranked.end());
  std::vector<std::shared_ptr<IncomingConnection>> chosen;
  for (size_t i = 0; i < count; ++i) chosen.push_back(*links[ranked[i].second]);
  return chosen;
}

bool Server::IsRegistered(IncomingConnection* link) {
  std::lock_guard<std::mutex> hold(lock_);
  return IsRegisteredLocked(link);
}

// Several links can share one id, so finding the id is not enough: the link itself must be in the
// list.
bool Server::IsRegisteredLocked(IncomingConnection* link) const {
  auto it = registry_.find(link->GetRegisteredPeer());
  if (it == registry_.end()) return false;
  for (const std::shared_ptr<IncomingConnection>& entry : it->second) {
    if (entry.get() == link) return true;
  }
  return false;
}

// Returns the joints made for one wave of a CONNECT. An empty result has three meanings: the
// requester was sent a CLOSE, the request now waits in pending_, or a later wave found nothing to
// add. The choice is made under lock_, while the joints are made and the displaced requesters told
// after it is released.
std::vector<std::shared_ptr<Socket>> Server::Connect(IncomingConnection* requester,
                                                     const PeerID& requesterPeer,
                                                     const Relay::ConnectionID& target,
                                                     const std::shared_ptr<Offer>& offer, Wave wave,
                                                     const IncomingConnection* refusedBy) {
  // Only a new CONNECT or a refused one hears CLOSE; a wave that finds
  // nothing to offer leaves the offers open.
  const bool next = wave == Wave::kNext;
  // Must be called with lock_ released: EndWaiting takes it again and the mutex is not recursive.
  // That is why the unlock comes before the calls below that are made inside the locked block.
  const auto refuse = [&]() -> std::vector<std::shared_ptr<Socket>> {
    if (next) return {};
    if (offer != nullptr) EndWaiting(*offer);
    requester->RejectConnect(target);
    return {};
  };
  std::vector<std::shared_ptr<IncomingConnection>> chosen;
  std::vector<GaveWay> gaveWay;
  std::vector<GaveWay> waitingGaveWay;
  {
    std::unique_lock<std::mutex> hold(lock_);
    // A link that has not registered names no agent to the other side; a
    // link with its most requests waiting, joined or offered gets no more.
    const size_t held =
        requester->OwnJoints() + requester->ExtraOffers() + pending_.CountOf(requester);
    if (!requesterPeer.IsSet() || !IsRegisteredLocked(requester) || held >= kMaxRequestsPerLink) {
      hold.unlock();
      return refuse();
    }
    if (IsConsolePeer(target.peer)) {
      hold.unlock();
      // A console target gets a single bridge and no further offers, so a refused CONNECT or a
      // later wave has nothing left to try.
      if (wave != Wave::kFirst) return refuse();
      std::shared_ptr<Socket> bridge = ConnectToMc(requester, requesterPeer, target);
      if (bridge == nullptr) return {};
      return {bridge};
    }
    auto it = registry_.find(target.peer);
    if (it == registry_.end()) {
      // Only a new CONNECT may wait for an absent target. A retry whose target has left meanwhile
      // is refused, and a later wave just ends.
      if (wave != Wave::kFirst || !AddPendingLocked(requester, target)) {
        hold.unlock();
        return refuse();
      }
      hold.unlock();
      if (const uint64_t count = waitingLine_.Count()) {
        LogDebug(LogCategory::kNetwork | LogCategory::kDetail29,
                 "RelayServer: %t connections wait for their target (the last: RC=%p to %04X:%X)",
                 count, requester, static_cast<unsigned>(target.peer.ShortTag()), target.id);
      }
      // Neither a joint nor a CLOSE: the request stays open in pending_ until the target
      // registers, the requester cancels it or its link goes, or it gives way to another.
      return {};
    }
    // A waitingPlace of 0 means that the offer holds none. A refused CONNECT that is tried again
    // still has its place and does not take a second one.
    if (!next && offer != nullptr && offer->waitingPlace == 0 &&
        !TakeWaitingLocked(requester, offer, &waitingGaveWay)) {
      hold.unlock();
      if (const uint64_t count = waitingFullLine_.Count()) {
        LogDebug(LogCategory::kNetwork | LogCategory::kDetail29,
                 "RelayServer: RC=%p connection to %04X:%X refused, its address waits for "
                 "as many answers as it may (%t refused since the last such line)",
                 requester, static_cast<unsigned>(target.peer.ShortTag()), target.id, count);
      }
      return refuse();
    }
    size_t most = 1;
    if (next) {
      // The wave doubles with the number of waves so far: kOfferWave for 0 or 1, twice that for 2,
      // and 32 times from 6 on, where the shift stops at 5. The cap on the next line cannot wrap,
      // because a held count at the limit was refused above.
      const size_t doubled = kOfferWave
                             << std::min<uint32_t>(std::max<uint32_t>(offer->waves, 1) - 1, 5);
      most = std::min(doubled, kMaxRequestsPerLink - held);
      // No pass over the id's links while the requester's address may take
      // no place, or when the last wave found every link offered and none
      // registered since: a CONNECT kept open costs its answer times nothing.
      if (offer->exhaustedAt == it->second.back()->Registration() ||
          !offerShares_.Consider(PartyAddressOf(requester->GetRemote()), AddressShares::NowMs())
               .admit) {
        most = 0;
      }
    }
    if (most != 0) chosen = ChooseLocked(it->second, requester, *offer, most, refusedBy);
    // The list is in registration order, so its last link is the newest. Its stamp marks this list
    // as searched in vain, and later waves skip the search until a newer link changes the stamp.
    if (next && most != 0 && chosen.empty()) offer->exhaustedAt = it->second.back()->Registration();
    // Only the links chosen take places, the best ranked first.
    if (next) chosen.resize(TakeOfferPlacesLocked(requester, offer, chosen.size(), &gaveWay));
    if (chosen.empty()) {
      // Places can have changed hands even when nothing was chosen in the end, so the requesters
      // that lost theirs are told on this path too, after the unlock.
      hold.unlock();
      TellGaveWay(gaveWay);
      TellWaitingGaveWay(waitingGaveWay);
      if (wave == Wave::kFirst) {
        if (const uint64_t count = rejectedLine_.Count()) {
          LogDebug(LogCategory::kNetwork | LogCategory::kDetail29,
                   "RelayServer: RC=%p connection to %04X:%X disallowed, not cross-network (%t "
                   "connections refused since the last such line)",
                   requester, static_cast<unsigned>(target.peer.ShortTag()), target.id, count);
        }
      }
      return refuse();
    }
    // Marked before the joints are made, so a link whose joint fails below is not offered this
    // CONNECT a second time.
    for (const std::shared_ptr<IncomingConnection>& link : chosen)
      offer->offered.insert(link->Serial());
  }
  TellGaveWay(gaveWay);
  TellWaitingGaveWay(waitingGaveWay);
  // The target knows the connection by the requester's PeerID together with the id the requester
  // chose; the requester knows it by the target's PeerID and the same id.
  const Relay::ConnectionID requesterKey{requesterPeer, target.id};
  std::vector<std::shared_ptr<Socket>> joints;
  // Links of one pool share its network thread, so the joint can go straight into the target's map
  // and a failure shows at once as null. Between pools the insertion is posted, and a failure
  // arrives later as a CLOSE.
  for (const std::shared_ptr<IncomingConnection>& link : chosen) {
    std::shared_ptr<Socket> joint =
        requester->GetPool() == link->GetPool()
            ? ConnectSameThreadSocket(requester, requesterKey, link.get(), offer)
            : ConnectCrossThreadSocket(requester, link, requesterKey, target, offer);
    if (joint == nullptr) continue;
    if (const uint64_t count = jointLine_.Count()) {
      LogDebug(LogCategory::kNetwork | LogCategory::kDetail29,
               "RelayServer: RC=%p < socket=%p > RC=%p (%t since the last such line)", requester,
               joint.get(), link.get(), count);
    }
    joints.push_back(std::move(joint));
  }
  if (next && joints.size() != chosen.size()) {
    // The places of joints not made go back.
    std::lock_guard<std::mutex> hold(lock_);
    // With 5 places held, 3 links chosen and 2 joints made, the offer is cut back to 4 places.
    TrimOfferPlacesLocked(*offer, offer->places.size() - (chosen.size() - joints.size()));
  }
  if (joints.empty()) return refuse();
  return joints;
}

// Needs lock_ held. The shares decide by the requester's address whether the CONNECT may wait, and
// may name an older entry that has to give way. waitingShares_, waitingPlaces_ and the offer's own
// waitingPlace describe the same place and must change together.
bool Server::TakeWaitingLocked(IncomingConnection* requester, const std::shared_ptr<Offer>& offer,
                               std::vector<GaveWay>* gaveWay) {
  const SockAddr party = PartyAddressOf(requester->GetRemote());
  const int64_t now = AddressShares::NowMs();
  const AddressShares::Verdict verdict = waitingShares_.Consider(party, now);
  if (!verdict.admit) return false;
  if (verdict.givesWay) {
    waitingShares_.Remove(*verdict.givesWay, verdict.entry);
    auto place = waitingPlaces_.find(verdict.entry);
    if (place != waitingPlaces_.end()) {
      std::shared_ptr<Offer> other = place->second.offer.lock();
      // Cleared so that the loser's later EndWaiting finds no place to give back; the entry is
      // removed here. The pointers are weak, so an offer or link that has gone is simply not told.
      if (other != nullptr) other->waitingPlace = 0;
      std::shared_ptr<IncomingConnection> link = place->second.requester.lock();
      if (link != nullptr && other != nullptr) gaveWay->push_back({std::move(link), other});
      waitingPlaces_.erase(place);
    }
  }
  // Place ids must not be 0, the value that stands for no place in an offer.
  const uint64_t id = nextWaitingPlace_++;
  waitingShares_.Add(party, id, now);
  waitingPlaces_.emplace(id, OfferPlace{party, requester->weak_from_this(), offer});
  offer->waitingPlace = id;
  offer->waitingParty = party;
  return true;
}

void Server::TellWaitingGaveWay(const std::vector<GaveWay>& gaveWay) {
  for (const GaveWay& place : gaveWay) {
    // Copies of both pointers travel with the task, which keeps the link and the offer alive until
    // it has run.
    place.link->RunInNetworkThread(
        [link = place.link, offer = place.offer] { link->WaitingGaveWay(offer); });
  }
}

// Can be called repeatedly: the first call gives the place back and sets it to 0, later ones
// return at once.
void Server::EndWaiting(Offer& offer) {
  std::lock_guard<std::mutex> hold(lock_);
  if (offer.waitingPlace == 0) return;
  waitingShares_.Remove(offer.waitingParty, offer.waitingPlace);
  waitingPlaces_.erase(offer.waitingPlace);
  offer.waitingPlace = 0;
}

size_t Server::WaitingCount() {
  std::lock_guard<std::mutex> hold(lock_);
  return waitingShares_.Total();
}

// Takes up to most places one by one and returns how many it got, stopping at the first refusal.
// The caller shortens its list of links to that number, so an answer of 2 for 4 links keeps the
// best two. Needs lock_ held.
size_t Server::TakeOfferPlacesLocked(IncomingConnection* requester,
                                     const std::shared_ptr<Offer>& offer, size_t most,
                                     std::vector<GaveWay>* gaveWay) {
  const SockAddr party = PartyAddressOf(requester->GetRemote());
  const int64_t now = AddressShares::NowMs();
  size_t taken = 0;
  for (; taken < most; ++taken) {
    const AddressShares::Verdict verdict = offerShares_.Consider(party, now);
    if (!verdict.admit) break;
    if (verdict.givesWay) {
      auto place = offerPlaces_.find(verdict.entry);
      offerShares_.Remove(*verdict.givesWay, verdict.entry);
      if (place != offerPlaces_.end()) {
        // Its requester withdraws one extra offer of that CONNECT on its own
        // thread; the place is the newcomer's at once.
        std::shared_ptr<Offer> other = place->second.offer.lock();
        // The id leaves the loser's list as well; otherwise a later trim would count a place that
        // already belongs to someone else.
        if (other != nullptr) std::erase(other->places, verdict.entry);
        std::shared_ptr<IncomingConnection> link = place->second.requester.lock();
        if (link != nullptr && other != nullptr) gaveWay->push_back({std::move(link), other});
        offerPlaces_.erase(place);
      }
    }
    const uint64_t id = nextOfferPlace_++;
    offerShares_.Add(party, id, now);
    offerPlaces_.emplace(id, OfferPlace{party, requester->weak_from_this(), offer});
    offer->places.push_back(id);
  }
  return taken;
}

// Gives back places, the newest first, until count are left; an offer that holds no more than that
// is untouched. An id without an entry in offerPlaces_ is just dropped from the list. Needs lock_
// held.
void Server::TrimOfferPlacesLocked(Offer& offer, size_t count) {
  while (offer.places.size() > count) {
    const uint64_t id = offer.places.back();
    offer.places.pop_back();
    auto place = offerPlaces_.find(id);
    if (place == offerPlaces_.end()) continue;
    offerShares_.Remove(place->second.party, id);
    offerPlaces_.erase(place);
  }
}

void Server::TellGaveWay(const std::vector<GaveWay>& gaveWay) {
  for (const GaveWay& place : gaveWay) {
    place.link->RunInNetworkThread(
        [link = place.link, offer = place.offer] { link->OfferGaveWay(offer); });
  }
}

void Server::CountOffers(Offer& offer, size_t before, size_t after) {
  // The new number goes in before the old one comes out, so the shared total does not dip too low
  // in between: a change from 3 to 1 adds 1, then takes off 3.
  openOffers_.fetch_add(after);
  openOffers_.fetch_sub(before);
  // Growth needs no work here, as Connect took the places before the joints were made. After a
  // drop from 4 to 2 the offer keeps at most 2 places.
  if (after >= before) return;
  std::lock_guard<std::mutex> hold(lock_);
  TrimOfferPlacesLocked(offer, after);
}

size_t Server::OfferPlaces() {
  std::lock_guard<std::mutex> hold(lock_);
  return offerShares_.Total();
}

size_t Server::OfferPlacesOf(const Offer& offer) {
  std::lock_guard<std::mutex> hold(lock_);
  return offer.places.size();
}

std::shared_ptr<Socket> Server::ConnectSameThreadSocket(IncomingConnection* requester,
                                                        const Relay::ConnectionID& requesterKey,
                                                        IncomingConnection* target,
                                                        const std::shared_ptr<Offer>& offer) {
  auto joint = std::make_shared<Socket>(requester, requesterKey.peer, requesterKey.id);
  joint->SetSecondSide(target, target->GetRegisteredPeer());
  joint->SetOffer(offer);
  // A refused insertion leaves the joint in no map here, and it goes away with the local pointer.
  if (!target->InsertSocket(requesterKey, joint, requester)) return nullptr;
  return joint;
}

std::shared_ptr<Socket> Server::ConnectCrossThreadSocket(
    IncomingConnection* requester, const std::shared_ptr<IncomingConnection>& target,
    const Relay::ConnectionID& requesterKey, const Relay::ConnectionID& targetKey,
    const std::shared_ptr<Offer>& offer) {
  auto joint = std::make_shared<CrossThreadSocket>(requester, requesterKey.peer, requesterKey.id);
  joint->SetSecondSide(target.get(), targetKey.peer);
  joint->SetOffer(offer);
  // The target's socket map belongs to the target's network thread. The caller therefore gets the
  // joint back before the target has accepted it, and the task holds both the joint and the target
  // until then.
  target->RunInNetworkThread([joint, target, requesterKey, requester] {
    const bool taken = target->InsertSocket(requesterKey, joint, requester);
    if (taken && target->GetState() <= DataPipe::kReady) return;
    // The target is failing, or holds the key for another link: the joint
    // is closed from the target's side, a refusal of its offer.
    std::array<uint8_t, Relay::PacketHeader::kSize> close =
        Relay::PacketHeader::Control(Relay::kClose, requesterKey);
    joint->OnCloseHeader(target.get(), close.data());
  });
  return joint;
}

void Server::RemoveConnection(IncomingConnection* link) {
  if (const uint64_t count = linkLine_.Count()) {
    LogDebug(LogCategory::kNetwork | LogCategory::kDetail29,
             "RelayServer: RS closed incoming=%p on error (%t links since the last such line)",
             link, count);
  }
  // Declared outside the locked block so that it is destroyed after the unlock. Letting go of a
  // last reference under lock_ would run the link's closing there, and a call back into the server
  // would deadlock.
  std::vector<std::shared_ptr<IncomingConnection>> released;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (auto it = unregistered_.find(link); it != unregistered_.end()) {
      released.push_back(std::move(it->second));
      unregistered_.erase(it);
    }
    if (auto entry = registry_.find(link->GetRegisteredPeer()); entry != registry_.end()) {
      for (auto it = entry->second.begin(); it != entry->second.end();) {
        if (it->get() == link) {
          released.push_back(std::move(*it));
          it = entry->second.erase(it);
        } else {
          ++it;
        }
      }
      // An id with no links must not stay in the map: Connect and FindRegistered take the last or
      // first link of a list without checking for an empty one.
      if (entry->second.empty()) registry_.erase(entry);
    }
    // The pending list holds plain pointers to its requesters, and other methods call
    // shared_from_this on them. The link's requests must be gone before the link is.
    pending_.RemoveLink(link);
  }
  // Released outside the mutex: the last reference closes the link.
}

void Server::CancelPending(IncomingConnection* requester, const Relay::ConnectionID& target) {
  std::lock_guard<std::mutex> hold(lock_);
  // Only the link's own requests: another link's CLOSE cancels nothing of it.
  pending_.Cancel(requester, target);
}

size_t Server::PendingCount() {
  std::lock_guard<std::mutex> hold(lock_);
  return pending_.Count();
}

uint64_t Server::PendingSteps() {
  std::lock_guard<std::mutex> hold(lock_);
  return pending_.Steps();
}

std::shared_ptr<IncomingConnection> Server::FindRegistered(const PeerID& peer) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = registry_.find(peer);
  // The front is the link that registered first among those still there.
  return it != registry_.end() ? it->second.front() : nullptr;
}

size_t Server::RegisteredCount() {
  std::lock_guard<std::mutex> hold(lock_);
  size_t count = 0;
  for (const auto& [peer, tunnels] : registry_) count += tunnels.size();
  return count;
}

void Server::CloseAllConnections() {
  std::lock_guard<std::mutex> hold(lock_);
  for (auto& [peer, tunnels] : registry_) {
    for (const std::shared_ptr<IncomingConnection>& link : tunnels) {
      // The task's shared pointer keeps the link alive after registry_ is cleared below. From then
      // on IsRegistered is false for it, so a replay still queued for the link does nothing.
      link->RunInNetworkThread([link] {
        link->DataPipeOnState(nullptr, DataPipe::kError, DataPipeError(SE_NO_NETWORK));
      });
    }
  }
  registry_.clear();
  pending_.Clear();
  unregistered_.clear();
}

QM_COROUTINE CoTask::BaseTask<std::suspend_always> Server::Stop(CoUtil::Scheduler& scheduler) {
  LogDebug(LogCategory::kNetwork | LogCategory::kDetail29,
           "RelayServer: RelayServer::Server=%p stop", this);
  CloseAllConnections();
  // A link or tunnel that never reports closed must not hold the shutdown
  // for ever.
  const int64_t deadline = CachedMonotonicSeconds() + 2 * timeout_;
  // Polls instead of waiting for a signal. Links and tunnels share one deadline: with a time-out
  // of 30 both together get 60 seconds, and time used up by the links is not given back to the
  // tunnels.
  while (live_.load() != 0) {
    if (CachedMonotonicSeconds() >= deadline) {
      LogMessage(LogCategory::kNetwork | LogCategory::kDetail29,
                 "RelayServer: stop gave up waiting for %d relay connections",
                 static_cast<int>(live_.load()));
      stopTimedOut_ = true;
      break;
    }
    if (scheduler.CountPollAndYield()) co_await std::suspend_always{};
  }
  bool complete = true;
  co_await socks_->Clear(pool_, scheduler, deadline, &complete);
  if (!complete) {
    LogMessage(LogCategory::kNetwork | LogCategory::kDetail29,
               "RelayServer: stop gave up waiting for %d console connections",
               static_cast<int>(socks_->outstanding.load()));
    stopTimedOut_ = true;
  }
}

// ---- The console's SOCKS tunnels

void Server::OnSocksConnectionAccepted(DataPipe* accepted) {
  // Runs on the thread of pool_, or else takes no tunnel: a pipe from another pool is deleted
  // right away, before it is counted or listed.
  ConnectionPool* pool = accepted->GetPool();
  // The tunnels' registry lives on the server's own thread.
  if (!pool->IsRunning() || pool != pool_) {
    accepted->DeletePipePtr();
    return;
  }
  const SockAddr remote =
      accepted->GetInfo() != nullptr
          ? DataPipeInfo::AddressOrEmpty(accepted->GetInfo()->GetRemoteAddress())
          : SockAddr();
  auto* tunnel = new SocksConnection(pool, this, IsOnLocalNetwork(remote));
  socks_->outstanding.fetch_add(1);
  tunnel->BindWithNextNT(accepted);
  // Anyone can open a connection here: one that has not finished its
  // handshake within the time-out is closed.
  tunnel->SetTimeoutNT(timeout_);
  // Listed before the start, so that an end reported from within StartNT already finds the tunnel
  // in the list and releases it.
  socks_->handshaking.push_back(tunnel);
  tunnel->StartNT();
}

void Server::OnSocksConnectionReady(SocksConnection* tunnel) {
  const SockAddr remote = tunnel->RemoteAddress();
  if (const uint64_t count = socksReadyLine_.Count()) {
    LogDebug(LogCategory::kNetwork | LogCategory::kDetail28,
             "RelayServer: RS got socks connection=%p from %a (%t since the last such line)",
             tunnel, &remote, count);
  }
  TcpSocketPipe::EndAdmissionHandshakeOf(tunnel);
  socks_->MarkReady(tunnel);
  // The first ready tunnel becomes the console's own connection when there is none; otherwise the
  // newcomer stays in the ready list, where waiting requests can now get it.
  TakeMcSocksConnection();
  OnSocksTunnelsChanged();
}

void Server::OnSocksConnectionEnded(SocksConnection* tunnel) {
  if (const uint64_t count = socksEndedLine_.Count()) {
    LogDebug(LogCategory::kNetwork | LogCategory::kDetail28,
             "RelayServer: RS closed socks=%p on error, disconnected (%t since the last such line)",
             tunnel, count);
  }
  if (SocksConnections::Remove(socks_->handshaking, tunnel) ||
      SocksConnections::Remove(socks_->ready, tunnel)) {
    // The registry is the only owner of a queued tunnel. The release
    // closes it from the loop, not inside this report (a time-out reports
    // from the timer wheel), after what it still has to send.
    tunnel->DeletePipePtr();
  }
  // A tunnel that has left the lists and is not the current one belongs to whoever took it, and
  // the server has nothing to clean up.
  if (tunnel != socks_->current) return;
  socks_->current = nullptr;
  // The validated tunnel is the current one or null, so both go together. Until a successor is
  // validated, no tunnel is given to relay clients.
  socks_->validated = nullptr;
  OnMcSocksConnectionLost();
  TakeMcSocksConnection();
}

void Server::TakeMcSocksConnection() {
  if (socks_->current != nullptr || socks_->ready.empty()) return;
  // Oldest first. Taken off the ready list before anything is sent, so that the console's own
  // connection cannot also be handed out as a relay tunnel.
  SocksConnection* tunnel = socks_->ready.front();
  socks_->ready.pop_front();
  socks_->current = tunnel;
  LogDebug(LogCategory::kNetwork | LogCategory::kDetail28, "RelayServer: RS has MC connection");
  tunnel->SendBindReply(tunnel->LocalAddress());
  McSocksConnectionAvailable(tunnel);
}

void Server::McSocksConnectionAvailable(SocksConnection* tunnel) {
  // The console client builds its link on the tunnel on the core thread;
  // without a client the tunnel is released.
  std::function<void()> hand = [tunnel] {
    LogDebug(LogCategory::kNetwork | LogCategory::kDetail28,
             "RelayServer: RS connecting to MC via socks=%p...", tunnel);
    SyncManager* manager = SyncManager::Instance();
    const std::shared_ptr<ManagedClient> client =
        manager != nullptr ? manager->GetManagedClient() : nullptr;
    // The tunnel is in no list any more, so this task has to pass it on or release it.
    if (client == nullptr) {
      tunnel->DeletePipePtr();
      return;
    }
    client->ConnectVia(tunnel);
  };
  // If the post fails, the task will not run, and the tunnel is released here instead.
  if (!PostFunctionToMessageThread(std::function<void()>(hand))) {
    tunnel->DeletePipePtr();
  }
}

void Server::OnMcConnectionValidated(const DataPipe* connection) {
  LogDebug(LogCategory::kNetwork | LogCategory::kDetail28,
           "RelayServer: RS validated MC connection");
  // The tunnel lists are touched on this thread alone, hence the post. The connection may have
  // ended by the time the task runs; it is only compared with the current tunnel and not
  // dereferenced, and a stale one is ignored.
  pool_->RunInNetworkThread([this, connection] {
    if (connection == nullptr || connection != socks_->current) return;
    socks_->validated = socks_->current;
    OnSocksTunnelsChanged();
  });
}

void Server::OnSocksTunnelsChanged() {
  // Connections waiting in socks_->pending get their pick of the ready tunnels before the relay
  // clients' CONNECTs are replayed.
  DeliverPendingConnections();
  DeliverPendingMCConnects();
}

SocksConnection* Server::TunnelForRelay(McExpectedLocation location, bool* mayWait) {
  if (socks_->validated == nullptr) {
    LogNoValidatedConsole();
    *mayWait = true;
    return nullptr;
  }
  // Waiting makes sense while there is no ready tunnel at all. If tunnels are ready but none suits
  // the expected location, mayWait stays false and ConnectToMc refuses the client.
  SocksConnection* tunnel = socks_->TakeTunnel(socks_->validated->RemoteAddress(), location);
  *mayWait = tunnel == nullptr && socks_->ready.empty();
  return tunnel;
}

void Server::LogNoValidatedConsole() {
  if (const uint64_t count = noConsoleLine_.Count()) {
    LogDebug(LogCategory::kNetwork | LogCategory::kDetail29,
             "RelayServer: Rejecting relay to MC connection because no valid MC connection exists "
             "yet (%t since the last such line)",
             count);
  }
}

std::shared_ptr<Socket> Server::ConnectToMc(IncomingConnection* requester,
                                            const PeerID& requesterPeer,
                                            const Relay::ConnectionID& target) {
  // The tunnels live on the server's thread; a stopping pool takes no bridge.
  if (requester->GetPool() != pool_ || !pool_->IsRunning()) {
    requester->RejectConnect(target);
    return nullptr;
  }
  bool mayWait = false;
  // A client on the local network expects a tunnel from outside, and the
  // other way round.
  SocksConnection* tunnel =
      TunnelForRelay(static_cast<McExpectedLocation>(requester->IsOnLocalNetwork()), &mayWait);
  if (tunnel != nullptr) {
    // Sent before the bridge is bound, so that the reply stands in the tunnel's stream ahead of
    // the client's data.
    tunnel->SendBindReply(requester->GetRemote());
    auto* bridge = new RelayMCPipe(tunnel->GetPool(), requester, requesterPeer, target);
    std::shared_ptr<Socket> owner = RelayMCPipe::Own(bridge);
    bridge->BindWithNextNT(tunnel);
    bridge->StartNT();
    const std::array<uint8_t, Relay::PacketHeader::kSize> accept =
        Relay::PacketHeader::Control(Relay::kAccept, target);
    // The tunnel is already up, so the client gets its ACCEPT from the server itself, without an
    // answer from the console.
    requester->Write(std::span<const uint8_t>(accept));
    if (const uint64_t count = jointLine_.Count()) {
      LogDebug(LogCategory::kNetwork | LogCategory::kDetail29,
               "RelayServer: RC=%p < socket=%p > MC socks=%p (%t since the last such line)",
               requester, bridge, tunnel, count);
    }
    return owner;
  }
  if (mayWait) {
    if (const uint64_t count = consoleLine_.Count()) {
      LogDebug(LogCategory::kNetwork | LogCategory::kDetail29,
               "RelayServer: MC connection added to pending list (%t since the last such line)",
               count);
    }
    // Connect released lock_ before calling this method, so it can be taken again here. A null
    // result after a successful add means that the client waits and must not hear a CLOSE.
    std::lock_guard<std::mutex> hold(lock_);
    if (AddPendingLocked(requester, target)) return nullptr;
  }
  requester->RejectConnect(target);
  return nullptr;
}

void Server::DeliverPendingMCConnects() {
  std::lock_guard<std::mutex> hold(lock_);
  // The requests are taken out and posted under one hold of lock_, which DeliverPendingConnects
  // expects of its caller.
  DeliverPendingConnects(pending_.TakeConsole());
}

void Server::DeliverPendingConnections() {
  while (!socks_->pending.empty()) {
    if (socks_->validated == nullptr) {
      LogNoValidatedConsole();
      return;
    }
    PendingSocksConnection* connection = socks_->pending.front();
    SocksConnection* tunnel =
        socks_->TakeTunnel(socks_->validated->RemoteAddress(), connection->GetExpectedLocation());
    // Strictly in order: when the first connection finds no suitable tunnel, those behind it wait
    // as well, even if a ready tunnel would suit them.
    if (tunnel == nullptr) return;
    tunnel->SendBindReply(connection->GetReplyAddress());
    // Off the list before it is attached, so the loop cannot meet the same connection again.
    socks_->RemovePending(connection);
    connection->AttachTo(tunnel);
  }
}

void Server::AttachToSocksConnection(DataPipe* pipe, const SockAddr& reply) {
  pool_->RunInNetworkThread([this, pipe, reply] {
    if (socks_->validated != nullptr) {
      SocksConnection* tunnel =
          socks_->TakeTunnel(socks_->validated->RemoteAddress(), McExpectedLocation::ExpectAny);
      if (tunnel != nullptr) {
        tunnel->SendBindReply(reply);
        pipe->BindWithNextNT(tunnel);
        return;
      }
    } else {
      LogNoValidatedConsole();
    }
    // With no tunnel at hand the pipe is bound to a pending connection instead, which
    // DeliverPendingConnections later attaches to a tunnel, sending the reply address kept here.
    pipe->BindWithNextNT(
        socks_->CreatePendingConnection(pool_, reply, McExpectedLocation::ExpectAny));
  });
}

}  // namespace RelayServer
