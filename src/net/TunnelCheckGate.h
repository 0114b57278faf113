#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <tuple>
#include <utility>

#include "core/PeerID.h"
#include "net/Transport.h"
#include "net/util/SockAddr.h"

// The outgoing tunnel checks of one folder's peers taken together, whatever
// ids pings name: one check to an address and transport at a time, and a few
// started a second to a host. Through a relay the address is the relay's,
// shared by every peer behind it, so there a check holds it for its own peer
// only: a check to a departed peer, which the relay keeps waiting until it
// times out, must not keep the peers that are there from ever being checked.
// When more checks to a host are due than its rate lets start, each held
// back keeps its turn, in the order they were first held back, until it is
// taken: the gate starts it itself when the host's rate next leaves a place
// (StartDue, each second), for a peer asks again only at its own next check
// (seconds later, or a relay's time-out later), and peers ask in the order
// of a hash table keyed on their ids, which whoever names the ids picks.
//
// Core thread only.
class TunnelCheckGate {
 public:
  // Checks started to one host in a second: each transport, twice.
  static constexpr size_t kChecksPerHostSecond = 6;

  enum class Verdict {
    kStart,
    // A check to that target is under way.
    kTargetBusy,
    // The host had its checks this second.
    kHostRate,
  };

  // At most this many held back are remembered, of one host and in all
  // (a host answering a ping of a new id each time names ids without end);
  // past it a check is held back without its turn.
  static constexpr size_t kMaxHeldOfHost = 256;
  static constexpr size_t kMaxHeld = 4096;

  // Whether a check of id's to address over transport may start in second.
  Verdict MayStart(const PeerID& id, const SockAddr& address, TRANSPORT transport, int64_t second);
  // A check that MayStart let through has started; it holds its target
  // until check expires.
  void Started(const PeerID& id, const SockAddr& address, TRANSPORT transport,
               std::weak_ptr<const void> check);
  // Starts the checks held back whose turn came in second, first held back
  // first, as many as each host's rate leaves that second (a check whose
  // target is busy waits on): start(id, address, transport) starts it
  // unless its peer is gone or wants it no more, and either way its turn
  // is over.
  using Starter = std::function<void(const PeerID&, const SockAddr&, TRANSPORT)>;
  void StartDue(int64_t second, const Starter& start);
  // The checks held back that are remembered.
  size_t HeldCount() const { return held_.size(); }

 private:
  // An address and transport, and through a relay the peer asked for.
  using Target = std::tuple<SockAddr, TRANSPORT, PeerID>;
  static Target TargetOf(const PeerID& id, const SockAddr& address, TRANSPORT transport);

  // A check as its peer asks for it.
  using Ask = std::tuple<PeerID, SockAddr, TRANSPORT>;
  // Of each check held back, its place in the order they were held back in.
  using Order = uint64_t;
  void Forget(std::map<Ask, Order>::iterator held);
  void BeginSecond(int64_t second);
  bool Busy(const Ask& ask) const;

  std::map<Target, std::weak_ptr<const void>> underWay_;
  // The checks started to each host in second_.
  std::map<SockAddr, size_t> ofHost_;
  int64_t second_ = -1;
  // Checks a host's rate held back, and of each host in their order.
  std::map<Ask, Order> held_;
  std::map<SockAddr, std::map<Order, Ask>> heldOfHost_;
  Order nextOrder_ = 0;
};
