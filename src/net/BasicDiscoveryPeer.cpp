#include "net/BasicDiscoveryPeer.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <set>
#include <span>
#include <utility>

#include "core/RunContext.h"
#include "core/TransferSettings.h"
#include "logging/Log.h"
#include "net/ConnectionOrder.h"
#include "net/DataPipe.h"
#include "net/DataPipeInfo.h"
#include "net/DiscoveryClock.h"
#include "net/DiscoveryPeer.h"
#include "net/DiscoverySettings.h"
#include "net/NetworkState.h"
#include "net/util/PartyAddress.h"
#include "util/FormatArgs.h"
#include "util/PartyShares.h"

namespace {

uint64_t NextBasicPeerSerial() {
  static std::atomic<uint64_t> next{0};
  return next.fetch_add(1) + 1;
}

const char* BasicPeerEncryptionName(const DataPipe& pipe) {
  return pipe.GetInfo() != nullptr ? pipe.GetInfo()->GetEncryptionName() : "";
}

const SockAddr& BasicPeerLocalAddress(const DataPipe& pipe) {
  if (pipe.GetInfo() == nullptr) return DataPipeInfo::AddressOrEmpty(std::nullopt);
  return DataPipeInfo::AddressOrEmpty(pipe.GetInfo()->GetLocalAddress());
}

bool IsRelayTransport(TRANSPORT transport) {
  return transport == TRANSPORT::PROXY || transport == TRANSPORT::PROXY_UTP3;
}

}  // namespace

// ---- PeerAddr

template <typename Traits, typename Derived>
BasicDiscoveryPeer<Traits, Derived>::PeerAddr::PeerAddr(const SockAddr& address, Derived* owner,
                                                        uint32_t kind)
    : address_(address), owner_(owner), kind_(kind != 0 ? kind : KindOf(address)) {
  if (!IsValid(address)) ASSERT_FAILED();
}

template <typename Traits, typename Derived>
uint32_t BasicDiscoveryPeer<Traits, Derived>::PeerAddr::KindOf(const SockAddr& address) {
  if (address.GetFamily() == SockAddr::kFamilyInProcess) return kInProc;
  return address.IsLocal() ? kLan : kOther;
}

template <typename Traits, typename Derived>
bool BasicDiscoveryPeer<Traits, Derived>::PeerAddr::IsValid(const SockAddr& address) {
  const uint8_t family = address.GetFamily();
  if (family != SockAddr::kFamilyIPv4 && family != SockAddr::kFamilyIPv6 &&
      family != SockAddr::kFamilyInProcess) {
    return false;
  }
  return !address.IsAnyAddress();
}

template <typename Traits, typename Derived>
void BasicDiscoveryPeer<Traits, Derived>::PeerAddr::Refill(int64_t offset) {
  static constexpr TRANSPORT kDirect[] = {TRANSPORT::TCP, TRANSPORT::uTP, TRANSPORT::uTP2,
                                          TRANSPORT::uTP3};
  static constexpr TRANSPORT kInProcess[] = {TRANSPORT::INPROC};
  static constexpr TRANSPORT kRelayed[] = {TRANSPORT::PROXY, TRANSPORT::PROXY_UTP3};
  DiscoverySettings* settings = owner_->GetSettings();
  std::span<const TRANSPORT> transports = kInProcess;
  uint64_t attempts = settings->GetConnectionAttempts();
  int64_t lastAttempt = 0;
  switch (kind_) {
    case kLan:
    case kOther:
      transports = kDirect;
      break;
    case kInProc:
      break;
    case kRelay: {
      transports = kRelayed;
      const int32_t timeout =
          owner_->GetSettingsRef()->settings->GetInt(TransferSettings::kNetDefaultTimeout);
      attempts = 300 / (timeout > 0 ? timeout : 1) + 1;
      lastAttempt = DiscoveryClock::Get() - offset;
      break;
    }
    default:
      ASSERT_FAILED();
      break;
  }
  for (TRANSPORT transport : transports) {
    Entry& entry = entries_[transport];
    entry.attemptsLeft = attempts;
    entry.lastAttempt = lastAttempt;
  }
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (settings->IsTransportAllowed(it->first, address_)) {
      ++it;
      continue;
    }
    owner_->GetLog()->RecordError(address_, it->first, SE_NET_PROTOCOL_DISABLED, "Disabled");
    it = entries_.erase(it);
  }
  refilled_ = true;
}

template <typename Traits, typename Derived>
bool BasicDiscoveryPeer<Traits, Derived>::PeerAddr::IsExhausted() const {
  for (const auto& [transport, entry] : entries_) {
    if (entry.IsLive()) return false;
  }
  return true;
}

template <typename Traits, typename Derived>
typename BasicDiscoveryPeer<Traits, Derived>::PeerAddr::Entry*
BasicDiscoveryPeer<Traits, Derived>::PeerAddr::FindEntryByPipe(const DataPipe* pipe,
                                                               TRANSPORT* transport) {
  for (auto& [key, entry] : entries_) {
    if (entry.check.get() == pipe || entry.pending.get() == pipe) {
      if (transport != nullptr) *transport = key;
      return &entry;
    }
  }
  return nullptr;
}

template <typename Traits, typename Derived>
std::shared_ptr<typename Traits::Check> BasicDiscoveryPeer<Traits, Derived>::PeerAddr::TakePipe(
    Entry& entry, const DataPipe* pipe) {
  if (entry.check.get() == pipe) return std::move(entry.check);
  if (entry.pending.get() == pipe) return std::move(entry.pending);
  return nullptr;
}

template <typename Traits, typename Derived>
bool BasicDiscoveryPeer<Traits, Derived>::PeerAddr::ReleaseTunnel(const Tunnel* tunnel) {
  auto found = entries_.find(tunnel->GetTransport());
  if (found == entries_.end() || found->second.tunnel.get() != tunnel) return false;
  found->second.tunnel.reset();
  return true;
}

template <typename Traits, typename Derived>
typename BasicDiscoveryPeer<Traits, Derived>::PeerAddr::Entry*
BasicDiscoveryPeer<Traits, Derived>::PeerAddr::FindEntryByTunnel(const Tunnel* tunnel) {
  for (auto& [key, entry] : entries_) {
    if (entry.tunnel.get() == tunnel) return &entry;
  }
  return nullptr;
}

// ---- BasicDiscoveryPeer

template <typename Traits, typename Derived>
BasicDiscoveryPeer<Traits, Derived>::BasicDiscoveryPeer(std::shared_ptr<RunContext> settingsRef,
                                                        const PeerID& id, Owner* owner,
                                                        DiscoverySettings* settings)
    : settingsRef_(std::move(settingsRef)),
      serial_(NextBasicPeerSerial()),
      madeAtMs_(AddressShares::NowMs()),
      id_(id),
      owner_(owner),
      settings_(settings),
      log_(std::make_shared<DiscoveryLog>()),
      recheckInterval_(settingsRef_->settings->GetInt(TransferSettings::kTunnelRecheckInterval)) {}

template <typename Traits, typename Derived>
BasicDiscoveryPeer<Traits, Derived>::~BasicDiscoveryPeer() = default;

template <typename Traits, typename Derived>
uint32_t BasicDiscoveryPeer<Traits, Derived>::ShortId(const PeerID& id) {
  return static_cast<uint32_t>(id.data()[PeerID::kSize - 2]) << 8 | id.data()[PeerID::kSize - 1];
}

template <typename Traits, typename Derived>
const SockAddr& BasicDiscoveryPeer<Traits, Derived>::RemoteOf(const DataPipe& pipe) {
  if (pipe.GetInfo() == nullptr) return DataPipeInfo::AddressOrEmpty(std::nullopt);
  return DataPipeInfo::AddressOrEmpty(pipe.GetInfo()->GetRemoteAddress());
}

template <typename Traits, typename Derived>
void BasicDiscoveryPeer<Traits, Derived>::LogFormatted(const char* format, ...) const {
  if (!IsLogEnabled(LogCategory::kPeerDiscovery)) return;
  va_list args;
  va_start(args, format);
  char* text = VFormatToNewString(format, args);
  va_end(args);
  LogDebug(LogCategory::kPeerDiscovery, "PD[%R] [%04X] (a:%u): %s", &derived().GetLogTag(),
           GetShortId(), static_cast<uint32_t>(addresses_.size()), text);
  free(text);
}

template <typename Traits, typename Derived>
void BasicDiscoveryPeer<Traits, Derived>::AddTunnel(std::shared_ptr<Tunnel> tunnel) {
  Tunnel* added = tunnel.get();
  heldTunnel_ = true;
  tunnels_.Insert(std::move(tunnel));
  if (added->IsOutgoing()) {
    log_->RecordOutgoing(added->GetRemoteAddress(), added->GetTransport());
  } else {
    log_->RecordIncoming(*added);
  }
  Log("Got tunnel[%p] to %A/%s, enc: %s, tunnels: %u socketPipe=%p", static_cast<void*>(added),
      &added->GetRemoteAddress(), added->GetTransportName(), BasicPeerEncryptionName(*added),
      static_cast<uint32_t>(tunnels_.Count()), static_cast<void*>(added->GetBottomPipe()));
  UpdateBestTunnel();
}

template <typename Traits, typename Derived>
void BasicDiscoveryPeer<Traits, Derived>::UpdateBestTunnel() {
  Tunnel* best = tunnels_.Best();
  if (best == nullptr) return;
  Log("best tunnel now is [%p] - %A<->%A/%s (%s), ifp: %d, out: %d, tunnels: %u",
      static_cast<void*>(best), &best->GetRemoteAddress(), &BasicPeerLocalAddress(*best),
      best->GetTransportName(), BasicPeerEncryptionName(*best), best->GetMetric(),
      best->IsOutgoing() ? 1 : 0, static_cast<uint32_t>(tunnels_.Count()));
  for (auto it = addresses_.begin(); it != addresses_.end(); ++it) {
    if ((*it)->GetAddress().CompareAddressBytes(best->GetRemoteAddress()) == 0) {
      addresses_.splice(addresses_.begin(), addresses_, it);
      break;
    }
  }
  bool connectionPort = false;
  const SockAddr address = PeerAddressOf(*best, &connectionPort);
  if (best == lastBest_ && address == lastAddress_) return;
  lastBest_ = best;
  lastAddress_ = address;
  derived().NotifyPeerFound(address, best, connectionPort);
}

template <typename Traits, typename Derived>
SockAddr BasicDiscoveryPeer<Traits, Derived>::PeerAddressOf(const Tunnel& tunnel,
                                                            bool* connectionPort) const {
  *connectionPort = false;
  // A relayed tunnel's connection ends at the relay; an in-process one has
  // no port of the system's choosing.
  const TRANSPORT transport = tunnel.GetTransport();
  if (tunnel.IsOutgoing() || IsRelayTransport(transport) || transport == TRANSPORT::INPROC) {
    return tunnel.GetRemoteAddress();
  }
  const SockAddr& remote = RemoteOf(tunnel);
  if (!PeerAddr::IsValid(remote)) return tunnel.GetRemoteAddress();
  for (const std::shared_ptr<PeerAddr>& listed : addresses_) {
    if (listed->GetKind() != PeerAddr::kRelay &&
        listed->GetAddress().GetFamily() == remote.GetFamily() &&
        listed->GetAddress().CompareAddressBytes(remote) == 0) {
      return listed->GetAddress();
    }
  }
  // The tunnel request names the address the peer called (this agent's), not
  // where the peer listens: the connection's own port is all there is.
  Log("listening port of the peer unknown: %A is the connection's port", &remote);
  *connectionPort = true;
  return remote;
}

template <typename Traits, typename Derived>
void BasicDiscoveryPeer<Traits, Derived>::OnTunnelError(TunnelConnection* failed) {
  Tunnel* tunnel = static_cast<Tunnel*>(failed);
  if (!tunnels_.Contains(tunnel)) {
    derived().OnTunnelDropped(tunnel);
    return;
  }
  const bool wasBest = tunnels_.Best() == tunnel;
  if (wasBest) lastBest_ = nullptr;
  Log("Lost%stunnel[%p] to %A/%s - error: %s, enc: %s", wasBest ? " best " : " ",
      static_cast<void*>(tunnel), &tunnel->GetRemoteAddress(), tunnel->GetTransportName(),
      tunnel->GetError().ToString().c_str(), BasicPeerEncryptionName(*tunnel));
  std::shared_ptr<PeerAddr> holder;
  for (const std::shared_ptr<PeerAddr>& address : addresses_) {
    if (address->ReleaseTunnel(tunnel)) {
      holder = address;
      break;
    }
  }
  // Kept for the rest of the call: the list held the last reference.
  const std::shared_ptr<Tunnel> kept = tunnels_.Remove(tunnel);
  UpdateBestTunnel();
  if (tunnels_.Empty()) {
    derived().NotifyPeerLost(tunnel->GetTransport());
  } else if (holder != nullptr) {
    holder->Refill(0);
  }
}

template <typename Traits, typename Derived>
std::shared_ptr<typename Traits::Tunnel> BasicDiscoveryPeer<Traits, Derived>::GetBestTunnel()
    const {
  return tunnels_.Empty() ? nullptr : *tunnels_.begin();
}

template <typename Traits, typename Derived>
bool BasicDiscoveryPeer<Traits, Derived>::IsDead() const {
  if (!tunnels_.Empty()) return false;
  for (const std::shared_ptr<PeerAddr>& address : addresses_) {
    if (!address->IsExhausted()) return false;
  }
  return true;
}

template <typename Traits, typename Derived>
bool BasicDiscoveryPeer<Traits, Derived>::HasDirectAddress() const {
  for (const std::shared_ptr<PeerAddr>& address : addresses_) {
    if (address->GetKind() != PeerAddr::kRelay) return true;
  }
  return false;
}

template <typename Traits, typename Derived>
void BasicDiscoveryPeer<Traits, Derived>::ClearAddressesAndTunnels(bool forgetBest) {
  // Moved out first: releasing a check or a tunnel may call back.
  TunnelList tunnels;
  std::swap(tunnels, tunnels_);
  Addresses addresses;
  addresses.swap(addresses_);
  if (forgetBest) lastBest_ = nullptr;
}

template <typename Traits, typename Derived>
std::shared_ptr<typename BasicDiscoveryPeer<Traits, Derived>::PeerAddr>
BasicDiscoveryPeer<Traits, Derived>::AddAddress(const SockAddr& address, bool refresh) {
  if (!PeerAddr::IsValid(address)) return nullptr;
  for (const std::shared_ptr<PeerAddr>& listed : addresses_) {
    if (listed->GetAddress() == address) {
      if (refresh) listed->Refill(0);
      return listed;
    }
  }
  using Shares = AddressShares;
  // The list is in the order addresses came; one in use keeps its place.
  Shares shares({kAddressesPerHost, kMaxAddresses, 0}, Shares::AtShare::kReplaceOwn);
  Shares::EntryId index = 0;
  for (const std::shared_ptr<PeerAddr>& listed : addresses_) {
    if (listed->GetKind() != PeerAddr::kRelay) {
      shares.Add(PartyAddressOf(listed->GetAddress()), index, 0, !listed->IsIdle());
    }
    ++index;
  }
  const Shares::Verdict verdict = shares.Consider(PartyAddressOf(address), 0);
  if (!verdict.admit) return nullptr;
  std::shared_ptr<PeerAddr> replaced;
  if (verdict.givesWay) {
    const auto at = std::next(addresses_.begin(), static_cast<std::ptrdiff_t>(verdict.entry));
    replaced = *at;
    addresses_.erase(at);
    if (const uint64_t count = replaceLine_.Count()) {
      Log("Replacing address %A with %A (%t since the last such line)", &replaced->GetAddress(),
          &address, count);
    }
  }
  auto added = std::make_shared<PeerAddr>(address, &derived());
  added->Refill(0);
  // A new port of a known host is checked no sooner than the port it
  // replaces would have been: pings naming a new port each start nothing.
  if (replaced != nullptr && HostOf(replaced->GetAddress()) == HostOf(address)) {
    for (auto& [transport, entry] : added->GetEntries()) {
      auto old = replaced->GetEntries().find(transport);
      if (old != replaced->GetEntries().end()) entry.lastAttempt = old->second.lastAttempt;
    }
  }
  addresses_.push_back(added);
  return added;
}

template <typename Traits, typename Derived>
void BasicDiscoveryPeer<Traits, Derived>::InheritAttempts(const SockAddr& address,
                                                          const BasicDiscoveryPeer& other) {
  for (const std::shared_ptr<PeerAddr>& theirs : other.addresses_) {
    if (theirs->GetAddress() != address) continue;
    for (const std::shared_ptr<PeerAddr>& ours : addresses_) {
      if (ours->GetAddress() != address) continue;
      for (auto& [transport, entry] : ours->GetEntries()) {
        auto old = theirs->GetEntries().find(transport);
        if (old != theirs->GetEntries().end()) {
          entry.lastAttempt = std::max(entry.lastAttempt, old->second.lastAttempt);
        }
      }
    }
  }
}

template <typename Traits, typename Derived>
bool BasicDiscoveryPeer<Traits, Derived>::HasAnsweredCheck() const {
  for (const std::shared_ptr<PeerAddr>& address : addresses_) {
    for (const auto& [transport, entry] : address->GetEntries()) {
      if (entry.pending != nullptr) return true;
      if (entry.check == nullptr) continue;
      const DataPipe::State state = entry.check->GetState();
      if (state == DataPipe::kConnected || state == DataPipe::kReady) return true;
    }
  }
  return false;
}

template <typename Traits, typename Derived>
SockAddr BasicDiscoveryPeer<Traits, Derived>::HostOf(const SockAddr& address) {
  SockAddr host = address.IsV4Mapped() ? address.ToV4() : address;
  host.SetPort(0);
  return host;
}

template <typename Traits, typename Derived>
SockAddr BasicDiscoveryPeer<Traits, Derived>::GetHost() const {
  for (const std::shared_ptr<PeerAddr>& listed : addresses_) {
    if (listed->GetKind() != PeerAddr::kRelay) return HostOf(listed->GetAddress());
  }
  return namedBy_;
}

template <typename Traits, typename Derived>
std::shared_ptr<typename BasicDiscoveryPeer<Traits, Derived>::PeerAddr>
BasicDiscoveryPeer<Traits, Derived>::AddRelayAddress(const SockAddr& address, int64_t offset) {
  if (!PeerAddr::IsValid(address)) return nullptr;
  std::shared_ptr<PeerAddr> relay;
  for (const std::shared_ptr<PeerAddr>& listed : addresses_) {
    if (listed->GetAddress() == address && listed->GetKind() == PeerAddr::kRelay) relay = listed;
  }
  if (relay == nullptr) {
    relay = std::make_shared<PeerAddr>(address, &derived(), PeerAddr::kRelay);
    addresses_.push_back(relay);
  }
  relay->Refill(offset);
  return relay;
}

template <typename Traits, typename Derived>
bool BasicDiscoveryPeer<Traits, Derived>::HasAddress(const SockAddr& address) const {
  for (const std::shared_ptr<PeerAddr>& listed : addresses_) {
    if (listed->GetAddress() == address) return true;
  }
  return false;
}

template <typename Traits, typename Derived>
void BasicDiscoveryPeer<Traits, Derived>::CheckTunnels() {
  CheckTunnelsOf(nullptr);
}

template <typename Traits, typename Derived>
bool BasicDiscoveryPeer<Traits, Derived>::StartHeldCheck(const SockAddr& target,
                                                         TRANSPORT transport) {
  const std::pair<SockAddr, TRANSPORT> held{target, transport};
  return CheckTunnelsOf(&held);
}

template <typename Traits, typename Derived>
bool BasicDiscoveryPeer<Traits, Derived>::CheckTunnelsOf(
    const std::pair<SockAddr, TRANSPORT>* held) {
  const Tunnel* best = tunnels_.Best();
  const int current = best != nullptr ? best->GetConnectionOrder() : 0;
  const bool prefer = settingsRef_->settings->GetBool(TransferSettings::kPreferUtp2Lan);
  const int32_t network = NetworkState::Get().type;
  const int64_t now = DiscoveryClock::Get();
  // A copy: a started check may report at once.
  const Addresses addresses = addresses_;
  // One outgoing check per host and transport at a time, whatever the
  // ports its addresses name.
  std::set<std::pair<SockAddr, TRANSPORT>> checking;
  for (const std::shared_ptr<PeerAddr>& address : addresses) {
    for (const auto& [transport, entry] : address->GetEntries()) {
      if (entry.check != nullptr) checking.emplace(HostOf(address->GetAddress()), transport);
    }
  }
  bool started = false;
  for (const std::shared_ptr<PeerAddr>& address : addresses) {
    const SockAddr& target = address->GetAddress();
    if (held != nullptr && target != held->first) continue;
    if (held == nullptr) address->ClearRefilled();
    const bool lan = address->GetKind() == PeerAddr::kInProc || target.IsLocal();
    for (auto& [transport, entry] : address->GetEntries()) {
      if (held != nullptr && transport != held->second) continue;
      if (target.IsAnyAddress()) {
        ASSERT_FAILED();
        continue;
      }
      if ((network == NetworkState::NO_NETWORK || network == NetworkState::MOBILE_NETWORK) &&
          address->GetKind() == PeerAddr::kLan) {
        continue;
      }
      if (GetConnectionRank(transport, lan, prefer) <= current) {
        log_->ClearOutgoingError(target, transport);
        continue;
      }
      if (entry.check != nullptr || entry.pending != nullptr || entry.tunnel != nullptr) continue;
      if (entry.attemptsLeft == 0 || now - entry.lastAttempt < recheckInterval_) continue;
      if (!checking.emplace(HostOf(target), transport).second) continue;
      if (held == nullptr && !owner_->MayStartTunnelCheck(id_, target, transport)) continue;
      entry.lastAttempt = now;
      --entry.attemptsLeft;
      std::shared_ptr<Check> check =
          owner_->StartTunnelCheck(&derived(), id_, target, transport, 0);
      if (heldTunnel_) {
        Log("checking tunnel[%p] connection to %A/%s", static_cast<void*>(check.get()), &target,
            TransportToString(transport));
      } else if (const uint64_t count =
                     owner_->UnprovenCheckLine().Count(static_cast<uint64_t>(now) * 1000)) {
        Log("checking tunnel[%p] connection to %A/%s (%t since the last such line)",
            static_cast<void*>(check.get()), &target, TransportToString(transport), count);
      }
      entry.check = std::move(check);
      started = true;
    }
  }
  return started;
}

template <typename Traits, typename Derived>
void BasicDiscoveryPeer<Traits, Derived>::RemoveExhaustedAddresses() {
  for (auto it = addresses_.begin(); it != addresses_.end();) {
    const std::shared_ptr<PeerAddr>& address = *it;
    if (address->GetKind() == PeerAddr::kRelay || !address->IsExhausted()) {
      ++it;
      continue;
    }
    Log("Removing address %A", &address->GetAddress());
    it = addresses_.erase(it);
  }
}

template <typename Traits, typename Derived>
void BasicDiscoveryPeer<Traits, Derived>::RefillAddresses(TRANSPORT reason) {
  const int64_t offset = IsRelayTransport(reason) ? recheckInterval_ : recheckInterval_ - 5;
  for (const std::shared_ptr<PeerAddr>& address : addresses_) address->Refill(offset);
}

template <typename Traits, typename Derived>
std::shared_ptr<typename BasicDiscoveryPeer<Traits, Derived>::PeerAddr>
BasicDiscoveryPeer<Traits, Derived>::FindAddressByPipe(const DataPipe* pipe) {
  for (const std::shared_ptr<PeerAddr>& address : addresses_) {
    if (address->FindEntryByPipe(pipe) != nullptr) return address;
  }
  return nullptr;
}

template <typename Traits, typename Derived>
void BasicDiscoveryPeer<Traits, Derived>::AdoptAddress(std::shared_ptr<PeerAddr> address) {
  address->SetOwner(&derived());
  addresses_.push_back(std::move(address));
}

template class BasicDiscoveryPeer<AgentTunnelTraits, DiscoveryPeer>;
