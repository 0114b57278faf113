/*
 * Turns settings, debug features and the peers policy into yes-or-no answers about transports,
 * addresses and peers. The enabled transports are a 64-bit mask that starts from the protocol
 * list; every later step only clears bits, so the steps may run in any order. The mask is cached
 * from the first query until UpdateTransports runs again, while the other getters read their
 * source at each call. Storing the LAN switch writes the settings chain first and then tells the
 * LAN discovery.
 */
#include "net/DiscoverySettings.h"

#include <cctype>
#include <string>
#include <string_view>

#include "core/LegacyUpgradeFlag.h"
#include "core/SettingsRecords.h"
#include "core/TransferSettings.h"
#include "logging/DebugOptions.h"
#include "logging/Log.h"
#include "net/CanUseAddress.h"
#include "net/LANDiscovery.h"
#include "net/PeersPolicy.h"
#include "util/BencEntity.h"

namespace {

// Debug features that switch transports off.
constexpr uint32_t kFeatureNoProxy = 0x1;
constexpr uint32_t kFeatureNoUtp = 0x2;
constexpr uint32_t kFeatureNoTcp = 0x4;
constexpr uint32_t kFeatureNoUtp2 = 0x20;
constexpr uint32_t kFeatureNoUtp3 = 0x100;
// The same feature bit also switches LAN search off.
constexpr uint32_t kFeatureNoLanSearch = kFeatureNoProxy;

constexpr int32_t kLanModeAll = 3;

std::string_view DiscoverySettingsTrim(std::string_view piece) {
  // The cast matters: isspace is undefined for a negative char other than EOF, which a byte above
  // 127 becomes where char is signed.
  while (!piece.empty() && isspace(static_cast<unsigned char>(piece.front())))
    piece.remove_prefix(1);
  while (!piece.empty() && isspace(static_cast<unsigned char>(piece.back())))
    piece.remove_suffix(1);
  return piece;
}

// Every ';'-separated piece counts, empty ones too: an unknown name (the
// empty one included) is logged and sets the UNKNOWN bit, which no
// transport matches. Empty text is defaultMask.
uint64_t ParseTransportList(const std::string& text, uint64_t defaultMask) {
  if (text.empty()) return defaultMask;
  uint64_t mask = 0;
  size_t start = 0;
  while (true) {
    // For "A; B" the first round takes "A" and moves start to 2; the second finds no ';', takes "
    // B" to the end, trims it and stops.
    const size_t end = text.find(';', start);
    const std::string_view piece = std::string_view(text).substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    mask |= DiscoverySettings::TransportBit(
        TransportFromName(std::string(DiscoverySettingsTrim(piece))));
    if (end == std::string::npos) break;
    // After a trailing ';' start equals the text's length, which substr still accepts, so the last
    // piece is empty instead of an exception.
    start = end + 1;
  }
  return mask;
}

}  // namespace

DiscoverySettings::DiscoverySettings(std::shared_ptr<TransferSettings> settings,
                                     std::shared_ptr<PeersPolicy> policy,
                                     uint64_t connectionAttempts)
    : settings_(std::move(settings)),
      policy_(std::move(policy)),
      connectionAttempts_(connectionAttempts) {}

DiscoverySettings::~DiscoverySettings() = default;

bool DiscoverySettings::IsTransportAllowed(TRANSPORT transport, const SockAddr& address) {
  // The address is judged afresh at each call, since only the transport mask is cached.
  if (!Net::CanUseAddress(address)) return false;
  if (!enabledTransportsComputed_) UpdateTransports();
  return (enabledTransports_ & TransportBit(transport)) != 0;
}

uint64_t DiscoverySettings::UpdateTransports() {
  // An absent list allows all 64 bits, so the steps below decide alone. A transport the list
  // leaves out cannot come back: with only TCP and uTP3 listed and net.enable_utp3 off, TCP alone
  // remains.
  uint64_t mask =
      ParseTransportList(settings_->GetString(TransferSettings::kTunnelProtocols), ~uint64_t{0});
  if (IsFeatureEnabled(kFeatureNoProxy))
    mask &= ~(TransportBit(TRANSPORT::PROXY) | TransportBit(TRANSPORT::PROXY_UTP3));
  if (IsFeatureEnabled(kFeatureNoTcp)) mask &= ~TransportBit(TRANSPORT::TCP);
  if (IsFeatureEnabled(kFeatureNoUtp)) mask &= ~TransportBit(TRANSPORT::uTP);
  if (IsFeatureEnabled(kFeatureNoUtp2)) mask &= ~TransportBit(TRANSPORT::uTP2);
  if (IsFeatureEnabled(kFeatureNoUtp3)) mask &= ~TransportBit(TRANSPORT::uTP3);
  if (!LegacyUpgradeFlag::Get()) mask &= ~TransportBit(TRANSPORT::uTP2);
  if (!settings_->GetBool(TransferSettings::kNetEnableUtp3))
    mask &= ~(TransportBit(TRANSPORT::uTP3) | TransportBit(TRANSPORT::PROXY_UTP3));
  enabledTransports_ = mask;
  // A separate flag is needed because 0 is a valid mask, with every transport off, and must not
  // trigger a new computation at each query.
  enabledTransportsComputed_ = true;
  return mask;
}

bool DiscoverySettings::GetSearchLan() const {
  if (IsFeatureEnabled(kFeatureNoLanSearch)) return false;
  return settings_->GetInt(TransferSettings::kFolderDefaultsLanDiscoveryMode) != 0;
}

void DiscoverySettings::StoreSearchLan(TransferSettings& settings, bool on) {
  // Any non-zero mode reads back as on, so switching on over another non-zero mode replaces it
  // with 3.
  const int32_t mode = on ? kLanModeAll : 0;
  constexpr uint64_t kKey = TransferSettings::kFolderDefaultsLanDiscoveryMode;
  const TransferSettings::BaseVal* current = settings.Find(kKey);
  // Without a value for the key in the chain, neither branch runs: nothing is stored, and only the
  // LAN discovery hears of the mode.
  if (current != nullptr && current->IsReadOnly()) {
    LogDebug(LogCategory::kCore, "Settings: \"%s\" is RO, has not been changed",
             current->GetName().c_str());
  } else if (current != nullptr) {
    // Copied before the slot is written, because NotifyChanged has to be given the value from
    // before the change.
    const std::unique_ptr<TransferSettings::BaseVal> old = current->Clone();
    TransferSettings::BaseVal* own = settings.ReserveSlot(kKey);
    own->SetReadOnly(false);
    BencEntity value;
    value.SetInt(mode);
    own->Set(&value, nullptr);
    settings.NotifyChanged(kKey, old.get());
  }
  LANDiscovery::Get().SetMode(static_cast<uint32_t>(mode), false);
}

uint32_t DiscoverySettings::GetMaxPeers() const {
  return static_cast<uint32_t>(CoreSettings().transfer_peers_limit.load());
}

bool DiscoverySettings::IsPeerDisallowed(const PeerID& id) const {
  // Without a policy nobody is disallowed; with one, a peer has to be listed to pass.
  return policy_ != nullptr && !policy_->IsListed(id);
}

std::optional<std::vector<PeerID>> DiscoverySettings::GetPolicyPeers() const {
  if (policy_ == nullptr) return std::nullopt;
  return policy_->GetAllowedPeers();
}
