#include "net/IncomingAdmission.h"

#include <algorithm>

#include "core/FileLimit.h"
#include "logging/Log.h"

namespace {

std::atomic<int64_t> gOpenAccepted{0};

}  // namespace

IncomingAdmission::Ticket::Ticket(IncomingAdmission* owner, const SockAddr& source)
    : owner_(owner), source_(source) {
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
      pendingShares_({limits.pendingPerAddress, limits.pendingTotal},
                     PartyShares<SockAddr>::AtShare::kRefuse),
      openShares_({limits.openPerAddress != 0 ? limits.openPerAddress : SIZE_MAX,
                   static_cast<size_t>(OpenAcceptedBound()) * limits.openEighths / 8},
                  PartyShares<SockAddr>::AtShare::kRefuse) {}

IncomingAdmission& IncomingAdmission::ForPeers() {
  // A peer opens one connection a folder it shares and finishes its
  // handshake within a round trip or two; these leave room for many
  // agents behind one address joining at once.
  static IncomingAdmission* const admission = new IncomingAdmission(
      "peer",
      {.pendingPerAddress = 32, .pendingTotal = 256, .openPerAddress = 0, .openEighths = 6});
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
  SockAddr key = source.IsV4Mapped() ? source.ToV4() : source;
  key.SetPort(0);
  return key;
}

int64_t IncomingAdmission::OpenAccepted() {
  return gOpenAccepted.load();
}

int64_t IncomingAdmission::OpenAcceptedBound() {
  const int64_t limit = GetFileLimit();
  return limit - std::max(kMinReserve, limit / 4);
}

void IncomingAdmission::Forget(Ticket* ticket, bool pending) {
  if (pending ? !ticket->pending_.load() : !ticket->open_) return;
  PartyShares<SockAddr>& shares = pending ? pendingShares_ : openShares_;
  Order& order = pending ? pendingOrder_ : openOrder_;
  auto found = order.find(ticket->source_);
  if (found == order.end()) return;
  found->second.erase(pending ? ticket->pendingAt_ : ticket->openAt_);
  if (found->second.empty()) order.erase(found);
  shares.Remove(ticket->source_);
  if (pending) {
    ticket->pending_.store(false);
  } else {
    ticket->open_ = false;
  }
}

bool IncomingAdmission::MakeRoom(PartyShares<SockAddr>& shares, Order& order, const SockAddr& key,
                                 bool pending) {
  const PartyShares<SockAddr>::Verdict verdict = shares.Consider(key);
  if (!verdict.admit) return false;
  if (!verdict.givesWay) return true;
  Ticket* const oldest = order[*verdict.givesWay].front();
  oldest->gaveWay_.store(true);
  // Out of both tables at once: the newcomer takes its place now, the
  // descriptor goes at the pipe's next second.
  Forget(oldest, true);
  Forget(oldest, false);
  if (const uint64_t count = gaveWayLine_.Count()) {
    LogMessage(LogCategory::kNetwork,
               "Closed %t incoming %s connections (the last from %a, which held the most) to "
               "make room: %z %s",
               count, name_, &*verdict.givesWay, shares.GetLimits().total,
               pending ? "await their handshake" : "are open");
  }
  return true;
}

std::unique_ptr<IncomingAdmission::Ticket> IncomingAdmission::Admit(const SockAddr& source) {
  const SockAddr key = SourceKey(source);
  bool pendingFull = false;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Both verdicts before either table changes: a refusal takes no place.
    pendingFull = !pendingShares_.Consider(key).admit;
    if (!pendingFull && openShares_.Consider(key).admit) {
      MakeRoom(openShares_, openOrder_, key, false);
      MakeRoom(pendingShares_, pendingOrder_, key, true);
      auto ticket = std::make_unique<Ticket>(this, key);
      pendingShares_.Add(key);
      std::list<Ticket*>& pendingOfKey = pendingOrder_[key];
      ticket->pendingAt_ = pendingOfKey.insert(pendingOfKey.end(), ticket.get());
      openShares_.Add(key);
      std::list<Ticket*>& openOfKey = openOrder_[key];
      ticket->openAt_ = openOfKey.insert(openOfKey.end(), ticket.get());
      return ticket;
    }
  }
  LogRefusal(key, pendingFull);
  return nullptr;
}

void IncomingAdmission::LogRefusal(const SockAddr& key, bool pending) {
  LogThrottle& throttle = pending ? pendingLine_ : openLine_;
  const uint64_t count = throttle.Count();
  if (count == 0) return;
  if (pending) {
    LogMessage(LogCategory::kNetwork,
               "Refused %t incoming %s connections (the last from %a): %z of that address "
               "await their handshake",
               count, name_, &key, limits_.pendingPerAddress);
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
  if (!pendingOnly) Forget(ticket, false);
}
