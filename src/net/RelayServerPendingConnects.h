#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/PeerID.h"
#include "net/RelayPacketHeader.h"
#include "net/util/PartyAddress.h"
#include "net/util/SockAddr.h"

namespace RelayServer {

class IncomingConnection;

// A CONNECT whose target had not registered when it arrived.
struct PendingConnectRequest {
  IncomingConnection* requester;
  Relay::ConnectionID target;
  // The requester's address without its port: whose share it takes.
  SockAddr source;
  // Arrival order among the requests of source.
  uint64_t sequence = 0;
};

// The relay server's CONNECTs that wait for their target, indexed by target
// PeerID (for the target's registration) and by requesting link (for its
// count, a cancel and its removal), so that no operation visits the
// requests of other targets or of other links: with many links full of
// requests, one more CONNECT or a REGISTER costs what it did with none.
// Requests for the console wait in a list of their own, taken whole when a
// console tunnel comes.
//
// Threads: any, under the server mutex.
class PendingConnects {
 public:
  // At most total requests are kept for all links together, and at most a
  // kSourceShare-th of them (one at least) for the links of one address;
  // when all are taken, the address holding the most gives way with its
  // oldest request, so that the links of some addresses cannot take what
  // the others' requests need.
  static constexpr size_t kSourceShare = 16;
  explicit PendingConnects(size_t total)
      : shares_({std::max<size_t>(1, total / kSourceShare), total, 0},
                AddressShares::AtShare::kRefuse) {}
  PendingConnects(const PendingConnects&) = delete;
  PendingConnects& operator=(const PendingConnects&) = delete;

  // Queues requester's request for target. A second request of the same
  // link for the same key is the one already waiting (true, nothing more
  // queued); false, nothing queued, when the share of source (the
  // requester's address) is reached. When the total was reached, the
  // request that gave way, no longer waiting, is in *gaveWay.
  bool Add(IncomingConnection* requester, const Relay::ConnectionID& target, bool console,
           const SockAddr& source, std::optional<PendingConnectRequest>* gaveWay);
  // The requests for peer, in arrival order, no longer waiting.
  std::vector<PendingConnectRequest> TakeFor(const PeerID& peer);
  // The console's requests, in arrival order, no longer waiting.
  std::vector<PendingConnectRequest> TakeConsole();
  // requester's own request for target, if it waits, no longer does.
  void Cancel(const IncomingConnection* requester, const Relay::ConnectionID& target);
  // Every request of requester is dropped.
  void RemoveLink(const IncomingConnection* requester);
  void Clear();

  size_t Count() const { return shares_.Total(); }
  size_t CountOf(const IncomingConnection* requester) const;
  size_t CountFrom(const SockAddr& source) const;
  // Requests visited by every operation so far: the measure of what each
  // costs.
  uint64_t Steps() const { return steps_; }

 private:
  using List = std::list<PendingConnectRequest>;
  struct Place {
    List* list;
    List::iterator at;
  };

  static SockAddr SourceKey(const SockAddr& source);
  // request leaves the counts of its source.
  void Uncount(const PendingConnectRequest& request);
  // Drops the request at place and its entry of its link.
  void Remove(const Place& place);
  std::vector<PendingConnectRequest> TakeList(List& list);
  // Drops the request at place from its list, and the list from the index
  // of targets when it was the last there.
  void Erase(const Place& place);

  AddressShares shares_;
  // Per source, its requests by arrival.
  std::map<SockAddr, std::map<uint64_t, Place>> bySource_;
  uint64_t nextSequence_ = 0;
  std::unordered_map<PeerID, List> byTarget_;
  List console_;
  std::unordered_map<const IncomingConnection*, std::unordered_map<Relay::ConnectionID, Place>>
      byLink_;
  uint64_t steps_ = 0;
};

}  // namespace RelayServer
