#include "net/IncomingAdmission.h"

#include <algorithm>
#include <atomic>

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
  EndHandshake();
  gOpenAccepted.fetch_sub(1);
}

void IncomingAdmission::Ticket::EndHandshake() {
  if (!pending_) return;
  pending_ = false;
  owner_->Release(source_);
}

IncomingAdmission::IncomingAdmission(const char* name, Limits limits)
    : name_(name), limits_(limits) {}

IncomingAdmission& IncomingAdmission::ForPeers() {
  // A peer opens one connection a folder it shares and finishes its
  // handshake within a round trip or two; these leave room for many
  // agents behind one address joining at once.
  static IncomingAdmission* const admission = new IncomingAdmission("peer", {32, 256});
  return *admission;
}

IncomingAdmission& IncomingAdmission::ForRelay() {
  static IncomingAdmission* const admission = new IncomingAdmission("relay", {32, 256});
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

std::unique_ptr<IncomingAdmission::Ticket> IncomingAdmission::Admit(const SockAddr& source) {
  const SockAddr key = SourceKey(source);
  if (OpenAccepted() >= OpenAcceptedBound()) {
    if (const uint64_t count = descriptorLine_.Count()) {
      LogMessage(LogCategory::kNetwork,
                 "Refused %t incoming %s connections: %t accepted connections open, the file "
                 "limit keeps the rest for the folders",
                 count, name_, static_cast<uint64_t>(OpenAccepted()));
    }
    return nullptr;
  }
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    size_t& fromSource = pendingBySource_[key];
    if (fromSource < limits_.pendingPerAddress && pending_ < limits_.pendingTotal) {
      ++fromSource;
      ++pending_;
      return std::make_unique<Ticket>(this, key);
    }
    if (fromSource == 0) pendingBySource_.erase(key);
  }
  const bool perAddress = PendingFrom(key) >= limits_.pendingPerAddress;
  LogThrottle& throttle = perAddress ? perAddressLine_ : totalLine_;
  if (const uint64_t count = throttle.Count()) {
    if (perAddress) {
      LogMessage(LogCategory::kNetwork,
                 "Refused %t incoming %s connections (the last from %a): %z of that address "
                 "await their handshake",
                 count, name_, &key, limits_.pendingPerAddress);
    } else {
      LogMessage(LogCategory::kNetwork,
                 "Refused %t incoming %s connections (the last from %a): %z await their handshake",
                 count, name_, &key, limits_.pendingTotal);
    }
  }
  return nullptr;
}

size_t IncomingAdmission::Pending() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return pending_;
}

size_t IncomingAdmission::PendingFrom(const SockAddr& source) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  auto found = pendingBySource_.find(SourceKey(source));
  return found != pendingBySource_.end() ? found->second : 0;
}

void IncomingAdmission::Release(const SockAddr& source) {
  const std::lock_guard<std::mutex> lock(mutex_);
  auto found = pendingBySource_.find(source);
  if (found == pendingBySource_.end()) return;
  if (--found->second == 0) pendingBySource_.erase(found);
  --pending_;
}
