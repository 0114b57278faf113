#include "net/IncomingAdmission.h"

#include <algorithm>

#include "core/FileLimit.h"
#include "logging/Log.h"
#include "net/util/PartyAddress.h"

namespace {

std::atomic<int64_t> gOpenAccepted{0};

}  // namespace

IncomingAdmission::Ticket::Ticket(IncomingAdmission* owner, const SockAddr& source)
    : owner_(owner), source_(source), sinceMs_(AddressShares::NowMs()) {
  gOpenAccepted.fetch_add(1);
}

IncomingAdmission::Ticket::~Ticket() {
  owner_->Release(this, false);
  gOpenAccepted.fetch_sub(1);
}

void IncomingAdmission::Ticket::EndHandshake() {
  owner_->Release(this, true);
}

IncomingAdmission::IncomingAdmission(const char* name, Limits limits)
    : name_(name),
      limits_(limits),
      pendingShares_({limits.pendingPerAddress, limits.pendingTotal, AddressShares::kMinAgeMs,
                      SIZE_MAX, kWaitingParties},
                     AddressShares::AtShare::kRefuse),
      openShares_(OpenLimits(limits), AddressShares::AtShare::kRefuse) {}

AddressShares::Limits IncomingAdmission::OpenLimits(const Limits& limits) {
  const size_t total = static_cast<size_t>(OpenAcceptedBound()) * limits.openEighths / 8;
  AddressShares::Limits open{limits.openPerAddress != 0 ? limits.openPerAddress : SIZE_MAX, total};
  if (limits.keptEighths != 0)
    open.keptPerParty = std::max<size_t>(1, total * limits.keptEighths / 8);
  open.waitingParties = kWaitingParties;
  return open;
}

IncomingAdmission& IncomingAdmission::ForPeers() {
  // A peer opens one connection a folder it shares and finishes its
  // handshake within a round trip or two; these leave room for many
  // agents behind one address joining at once. Open ones are not bounded
  // per address, for such offices, but a full table keeps only a quarter of
  // them for one address: a party holding the folder's key cannot hold it
  // all with idle connections.
  static IncomingAdmission* const admission =
      new IncomingAdmission("peer", {.pendingPerAddress = 32,
                                     .pendingTotal = 256,
                                     .openPerAddress = 0,
                                     .openEighths = 6,
                                     .keptEighths = 2});
  return *admission;
}

IncomingAdmission& IncomingAdmission::ForRelay() {
  // An agent keeps a link or two to a relay; 64 leave room for an office
  // behind one address. The relay's share is its own: its links never take
  // what the peer port needs, nor the other way round.
  static IncomingAdmission* const admission = new IncomingAdmission(
      "relay",
      {.pendingPerAddress = 32, .pendingTotal = 256, .openPerAddress = 64, .openEighths = 1});
  return *admission;
}

IncomingAdmission& IncomingAdmission::ForSocks() {
  // The console opens a tunnel for each agent it reaches through the relay,
  // all from its one address: only the pending ones are bounded per address.
  static IncomingAdmission* const admission = new IncomingAdmission(
      "SOCKS",
      {.pendingPerAddress = 32, .pendingTotal = 256, .openPerAddress = 0, .openEighths = 1});
  return *admission;
}

SockAddr IncomingAdmission::SourceKey(const SockAddr& source) {
  return PartyAddressOf(source);
}

int64_t IncomingAdmission::OpenAccepted() {
  return gOpenAccepted.load();
}

int64_t IncomingAdmission::OpenAcceptedBound() {
  const int64_t limit = GetFileLimit();
  return limit - std::max(kMinReserve, limit / 4);
}

namespace {

AddressShares::EntryId EntryOf(const IncomingAdmission::Ticket* ticket) {
  return reinterpret_cast<uintptr_t>(ticket);
}

}  // namespace

void IncomingAdmission::Forget(Ticket* ticket, bool pending) {
  if (pending ? !ticket->pending_.load() : !ticket->open_) return;
  (pending ? pendingShares_ : openShares_).Remove(ticket->source_, EntryOf(ticket));
  if (pending) {
    ticket->pending_.store(false);
  } else {
    ticket->open_ = false;
  }
}

void IncomingAdmission::MakeRoom(AddressShares& shares, const AddressShares::Verdict& verdict,
                                 bool pending, std::vector<Ticket*>& gaveWay) {
  if (!verdict.givesWay) return;
  // The entry is the ticket's own address, and a ticket leaves both tables
  // before it goes.
  Ticket* const oldest = reinterpret_cast<Ticket*>(verdict.entry);
  oldest->gaveWay_.store(true);
  // Out of both tables at once: the newcomer takes its place now.
  Forget(oldest, true);
  Forget(oldest, false);
  gaveWay.push_back(oldest);
  if (const uint64_t count = gaveWayLine_.Count()) {
    LogMessage(LogCategory::kNetwork,
               "Closed %t incoming %s connections (the last from %a, which held the most) to "
               "make room: %z %s",
               count, name_, &*verdict.givesWay, shares.GetLimits().total,
               pending ? "await their handshake" : "are open");
  }
}

std::unique_ptr<IncomingAdmission::Ticket> IncomingAdmission::Admit(const SockAddr& source) {
  const SockAddr key = SourceKey(source);
  const int64_t now = AddressShares::NowMs();
  bool pendingFull = false;
  std::unique_ptr<Ticket> ticket;
  std::vector<Ticket*> gaveWay;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Both verdicts before either table changes: a refusal takes no place.
    const AddressShares::Verdict pendingVerdict = pendingShares_.Consider(key, now);
    pendingFull = !pendingVerdict.admit;
    AddressShares::Verdict openVerdict;
    if (!pendingFull) openVerdict = openShares_.Consider(key, now);
    if (!pendingFull && openVerdict.admit) {
      MakeRoom(openShares_, openVerdict, false, gaveWay);
      // The open table's choice may have made room in the pending one too.
      MakeRoom(pendingShares_,
               pendingShares_.Total() < pendingShares_.GetLimits().total
                   ? AddressShares::Verdict{true, std::nullopt, 0}
                   : pendingVerdict,
               true, gaveWay);
      ticket = std::make_unique<Ticket>(this, key);
      pendingShares_.Add(key, EntryOf(ticket.get()), ticket->sinceMs_);
      openShares_.Add(key, EntryOf(ticket.get()), ticket->sinceMs_);
    }
  }
  // Closed now, out of the lock their release takes.
  for (Ticket* given : gaveWay) {
    if (given->onGaveWay_) given->onGaveWay_();
  }
  if (ticket == nullptr) LogRefusal(key, pendingFull);
  return ticket;
}

void IncomingAdmission::LogRefusal(const SockAddr& key, bool pending) {
  LogThrottle& throttle = pending ? pendingLine_ : openLine_;
  const uint64_t count = throttle.Count();
  if (count == 0) return;
  if (pending) {
    LogMessage(LogCategory::kNetwork,
               "Refused %t incoming %s connections (the last from %a): %z of that address "
               "await their handshake",
               count, name_, &key, PendingFrom(key));
  } else {
    LogMessage(LogCategory::kNetwork,
               "Refused %t incoming %s connections (the last from %a): %z of that address are "
               "open",
               count, name_, &key, OpenFrom(key));
  }
}

size_t IncomingAdmission::Pending() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return pendingShares_.Total();
}

size_t IncomingAdmission::PendingFrom(const SockAddr& source) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return pendingShares_.CountOf(SourceKey(source));
}

size_t IncomingAdmission::OpenFrom(const SockAddr& source) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return openShares_.CountOf(SourceKey(source));
}

size_t IncomingAdmission::Open() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return openShares_.Total();
}

size_t IncomingAdmission::OpenBound() const {
  return openShares_.GetLimits().total;
}

void IncomingAdmission::Release(Ticket* ticket, bool pendingOnly) {
  const std::lock_guard<std::mutex> lock(mutex_);
  Forget(ticket, true);
  if (!pendingOnly) {
    Forget(ticket, false);
  } else if (ticket->open_) {
    // Past its handshake, the connection keeps its place.
    openShares_.Prove(ticket->source_, EntryOf(ticket));
  }
}
