#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "logging/LogThrottle.h"
#include "net/util/PartyAddress.h"
#include "net/util/SockAddr.h"

// Admits connections accepted on one kind of listener (the peer port, the
// relay port, the relay's SOCKS port for the console's tunnels). A connection counts as pending
// from its accept until its first protocol exchange is done (EndHandshake) or it goes; pending ones
// are bounded per source address and in total, and so are the open ones (pending or not), under the
// one rule of PartyShares: an address at its share is refused, and a full table lets a newcomer in
// while the address holding the most gives way with its oldest connection, so that connections from
// a few addresses can neither hold the agent's descriptors nor keep a real peer out; a connection
// past its handshake gives way only beyond the share of those its address keeps. Each kind's
// open total is its own share of what the process's file limit leaves once a reserve is kept for
// the folders' files, databases and state. A connection refused here is closed at once by the
// listener; one that gave way (Ticket::GaveWay) is told so (Ticket::OnGaveWay) in the step that
// admits the newcomer, once the tables' lock is let go, so that the descriptors held never pass the
// bound.
//
// Threads: any thread; the tables are under mutex_.
class IncomingAdmission {
 public:
  struct Limits {
    size_t pendingPerAddress;
    size_t pendingTotal;
    // Open connections of one address; 0: only the kind's total bounds them.
    size_t openPerAddress = 0;
    // The kind's part of OpenAcceptedBound, in eighths.
    size_t openEighths = 8;
    // Of the kind's open total, in eighths, the most connections past their
    // handshake one address keeps against newcomers; those beyond give way
    // oldest first once the table is full. 0: all are kept.
    size_t keptEighths = 0;
  };
  // What a silent connection may take before its first bytes.
  static constexpr int64_t kFirstBytesSeconds = 5;
  // What a whole handshake may take: a byte now and then holds no place
  // longer. A peer's handshake takes a round trip or two.
  static constexpr int64_t kHandshakeSeconds = 10;
  // Addresses kept waiting for a place, in the order they first asked:
  // more than a flood of thousands of addresses, so that a peer that
  // connects again every few seconds has its turn among those reconnecting
  // at once.
  static constexpr size_t kWaitingParties = 16384;
  // The descriptors that accepted connections leave free: a quarter of the
  // limit, never under kMinReserve.
  static constexpr int64_t kMinReserve = 256;

  // Held by an accepted connection for its life.
  class Ticket {
   public:
    Ticket(IncomingAdmission* owner, const SockAddr& source);
    ~Ticket();
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    // The handshake is done: the connection stops counting as pending.
    void EndHandshake();
    bool IsPending() const { return pending_.load(); }
    // The connection made room for a newcomer and is to close.
    bool GaveWay() const { return gaveWay_.load(); }
    // Called, on the thread that admits the newcomer, when the connection
    // gives way; it closes the connection. The holder sets it before any
    // other connection of this kind is admitted on another thread.
    void OnGaveWay(std::function<void()> close) { onGaveWay_ = std::move(close); }

   private:
    friend class IncomingAdmission;
    IncomingAdmission* const owner_;
    const SockAddr source_;
    std::atomic<bool> pending_{true};
    std::atomic<bool> gaveWay_{false};
    bool open_ = true;  // under owner_->mutex_
    const int64_t sinceMs_;
    std::function<void()> onGaveWay_;
  };

  IncomingAdmission(const char* name, Limits limits);
  IncomingAdmission(const IncomingAdmission&) = delete;
  IncomingAdmission& operator=(const IncomingAdmission&) = delete;

  // The peer port's, the relay port's and the SOCKS port's admissions.
  static IncomingAdmission& ForPeers();
  static IncomingAdmission& ForRelay();
  static IncomingAdmission& ForSocks();

  // A ticket for a connection from source, or null (with one rate-limited
  // line for each reason) when source holds its share.
  std::unique_ptr<Ticket> Admit(const SockAddr& source);

  size_t Pending() const;
  size_t PendingFrom(const SockAddr& source) const;
  size_t OpenFrom(const SockAddr& source) const;
  // This kind's open connections, and the most of them it may hold.
  size_t Open() const;
  size_t OpenBound() const;
  // The rule of the table of connections before their handshake; fixed
  // once made.
  const AddressShares::Limits& PendingLimits() const { return pendingShares_.GetLimits(); }
  // Admitted connections open in the process, of both kinds.
  static int64_t OpenAccepted();
  // The most of them that the file limit allows.
  static int64_t OpenAcceptedBound();

 private:
  static SockAddr SourceKey(const SockAddr& source);
  static AddressShares::Limits OpenLimits(const Limits& limits);
  // Under mutex_: makes room in shares for a ticket of key as verdict says,
  // adding the ticket that gave way, if any, to gaveWay.
  void MakeRoom(AddressShares& shares, const AddressShares::Verdict& verdict, bool pending,
                std::vector<Ticket*>& gaveWay);
  // Under mutex_: ticket leaves the pending (or the open) table.
  void Forget(Ticket* ticket, bool pending);
  void Release(Ticket* ticket, bool pendingOnly);
  void LogRefusal(const SockAddr& key, bool pending);

  const char* const name_;
  const Limits limits_;
  mutable std::mutex mutex_;
  AddressShares pendingShares_;  // under mutex_
  AddressShares openShares_;     // under mutex_
  LogThrottle pendingLine_;
  LogThrottle openLine_;
  LogThrottle gaveWayLine_;
};
