/*
 * Lists the network interfaces and decides by configured rules which address to bind, what a
 * listen entry means and whether an address is allowed. Configure builds a BindConfig from two
 * expressions and an interface snapshot, then publishes it by swapping a shared pointer; each
 * query copies that pointer and works on its copy. While no rules are published, BindAddress
 * builds temporary ones from the stored setting, IsAddressAllowed accepts private addresses, and
 * ResolveListenAddress asserts. The switches that disable protocols are separate atomics,
 * independent of the rules.
 */
#include "net/util/NetworkInterfaces.h"

#include <linux/if_packet.h>
#include <net/if.h>
#include <netdb.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "net/util/InterfaceExpr.h"
#include "util/posix/InterfaceTable.h"

namespace {

bool IsAcceptedFamily(uint8_t family) {
  return family == SockAddr::kFamilyIPv4 || family == SockAddr::kFamilyIPv6 ||
         family == SockAddr::kFamilyInProcess;
}

// An IPv4 primary counts as unset while its IPv4 value is 0, any other
// while its bytes are those of ::.
bool IsUnsetPrimary(const SockAddr& primary) {
  if (primary.GetFamily() == SockAddr::kFamilyIPv4) return primary.GetIPv4() == 0;
  return primary.CompareAddressBytes(SockAddr::Any(true)) == 0;
}

// Lower-case "xx:xx:..." of a link-level address, which getnameinfo cannot
// format on this platform.
std::string PacketAddressText(const sockaddr_ll* link) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  // The stated length can exceed the 8 bytes of sll_addr, as some link types have longer
  // addresses; the text then shows the first 8 bytes only.
  const size_t length = std::min<size_t>(link->sll_halen, sizeof(link->sll_addr));
  for (size_t i = 0; i < length; ++i) {
    if (i > 0) text += ':';
    text += kHex[link->sll_addr[i] >> 4];
    text += kHex[link->sll_addr[i] & 0x0F];
  }
  return text;
}

}  // namespace

bool NetworkInterfaces::Interface::AddAddress(const SockAddr& address, const SockAddr& netmask,
                                              uint32_t flags) {
  // Every flag that is set must let the address pass, so flags narrow the result together:
  // SkipLoopback with OnlyLocal keeps local addresses that are not loopback. False means filtered
  // out, not failed.
  if (!IsAcceptedFamily(address.GetFamily())) return false;
  if ((flags & SkipLoopback) != 0 && address.IsLoopback()) return false;
  if ((flags & SkipLocal) != 0 && address.IsLocal()) return false;
  if ((flags & OnlyLocal) != 0 && !address.IsLocal()) return false;
  if ((flags & SkipIPv4) != 0 && address.GetFamily() == SockAddr::kFamilyIPv4) return false;
  if ((flags & SkipIPv6) != 0 && address.GetFamily() == SockAddr::kFamilyIPv6) return false;
  addresses.insert({address, netmask});
  // The first accepted address with a value stays the primary one; later addresses replace it only
  // while it is unset.
  if (IsUnsetPrimary(primaryAddress)) primaryAddress = address;
  return true;
}

bool NetworkInterfaces::Interface::operator==(const Interface& other) const {
  // The index is not compared, so an interface that came back under a new index still counts as
  // equal. The sizes are compared before std::equal, which would otherwise read past the end of a
  // shorter other set.
  return name == other.name && linkAddress == other.linkAddress &&
         primaryAddress == other.primaryAddress && addresses.size() == other.addresses.size() &&
         std::equal(addresses.begin(), addresses.end(), other.addresses.begin());
}

std::string NetworkInterfaces::LinkAddressText(const sockaddr* address) {
  if (address == nullptr) return std::string();
  if (address->sa_family == AF_PACKET) {
    return PacketAddressText(reinterpret_cast<const sockaddr_ll*>(address));
  }
  // getnameinfo wants the exact structure size of the family; a family without one here keeps
  // length 0 and gives an empty text.
  socklen_t length = 0;
  if (address->sa_family == AF_INET) length = sizeof(sockaddr_in);
  if (address->sa_family == AF_INET6) length = sizeof(sockaddr_in6);
  if (length == 0) return std::string();
  char host[256];
  if (getnameinfo(address, length, host, sizeof(host), nullptr, 0, NI_NUMERICHOST) != 0) {
    return std::string();
  }
  std::string text(host);
  // Cuts off an IPv6 scope: "fe80::1%eth0" becomes "fe80::1". Without a "%" find returns npos and
  // the whole text is kept.
  return text.substr(0, text.find('%'));
}

NetworkInterfaces::InterfaceMap NetworkInterfaces::List(uint32_t flags) {
  InterfaceMap interfaces;
  const InterfaceTable table;
  // Callers get an empty map, the same as for a machine without interfaces; only the log shows the
  // difference.
  if (!table.Ok()) {
    LogMessage(LogCategory::kNetwork | LogCategory::kDetail29,
               "failed to list network interfaces: %d (%s)", table.Error(),
               strerror(table.Error()));
    return interfaces;
  }
  for (const ifaddrs* entry = table.First(); entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr) continue;
    // The table has one entry per address, so an interface appears several times. Its entries are
    // merged by name: the packet entry gives the link address, the others the IP addresses. A
    // record stays in the map even when flags filter out all its addresses.
    auto [found, added] = interfaces.try_emplace(entry->ifa_name);
    Interface& record = found->second;
    if (added) {
      record.name = entry->ifa_name;
      record.index = if_nametoindex(entry->ifa_name);
    }
    const int family = entry->ifa_addr->sa_family;
    if (family == AF_INET || family == AF_INET6) {
      SockAddr address = SockAddr::FromSockaddr(entry->ifa_addr);
      address.SetPort(0);
      // Without a netmask the address stands for itself alone, not for a subnet.
      SockAddr netmask = entry->ifa_netmask != nullptr ? SockAddr::FromSockaddr(entry->ifa_netmask)
                                                       : address.FullMask();
      netmask.SetPort(0);
      record.AddAddress(address, netmask, flags);
    } else if (family == AF_PACKET) {
      record.linkAddress = LinkAddressText(entry->ifa_addr);
    }
  }
  return interfaces;
}

namespace {

// The first interface, in name order, with an address that same accepts.
template <class Same>
const NetworkInterfaces::Interface* FindHolder(const NetworkInterfaces::InterfaceMap& interfaces,
                                               Same same) {
  for (const auto& [name, record] : interfaces) {
    for (const NetworkInterfaces::AddressEntry& entry : record.addresses) {
      // The pointer leads into the caller's map, so callers keep the result of List in a local
      // variable while they use it.
      if (same(entry.address)) return &record;
    }
  }
  return nullptr;
}

const NetworkInterfaces::Interface* HolderOfBytes(const NetworkInterfaces::InterfaceMap& interfaces,
                                                  const SockAddr& address) {
  // Compares the address bytes alone, while LinkAddressOf uses full equality.
  return FindHolder(interfaces,
                    [&](const SockAddr& held) { return held.CompareAddressBytes(address) == 0; });
}

}  // namespace

uint32_t NetworkInterfaces::InterfaceIndexOf(const SockAddr& address) {
  const InterfaceMap interfaces = List();
  const Interface* holder = HolderOfBytes(interfaces, address);
  // The system numbers interfaces from 1, so 0 is free to mean that no interface holds the
  // address.
  return holder != nullptr ? holder->index : 0;
}

std::string NetworkInterfaces::InterfaceNameOf(const SockAddr& address) {
  const InterfaceMap interfaces = List();
  const Interface* holder = HolderOfBytes(interfaces, address);
  return holder != nullptr ? holder->name : std::string();
}

SockAddr NetworkInterfaces::FirstLocalAddress(uint8_t family) {
  for (const auto& [name, record] : List(SkipLoopback | OnlyLocal)) {
    for (const AddressEntry& entry : record.addresses) {
      // Family 0 accepts the first address of either kind, in interface name order.
      if (family == 0 || entry.address.GetFamily() == family) return entry.address;
    }
  }
  return SockAddr::Any(true);
}

std::string NetworkInterfaces::LinkAddressOf(const SockAddr& address) {
  const InterfaceMap interfaces = List(SkipLoopback);
  const Interface* holder =
      FindHolder(interfaces, [&](const SockAddr& held) { return held == address; });
  // The zero text means that no interface other than loopback holds the address; one that holds it
  // but has no link address gives an empty text.
  return holder != nullptr ? holder->linkAddress : "00:00:00:00:00:00";
}

// The configured rules. Everything but the cache is fixed once built; the
// resolver's snapshot is taken while building, so readers only read it.
class NetworkInterfaces::BindConfig {
 public:
  BindConfig(const std::string& bindInterface, const std::string& lanMask);

  SockAddr SelectAddress(uint8_t family) const;
  SockAddr CachedAddress(uint8_t family) const;
  SockAddr ResolveListenAddress(uint8_t family, const std::string& text) const;
  bool IsAddressAllowed(const SockAddr& address) const;

 private:
  // The first snapshot address of family that expression matches.
  std::optional<SockAddr> FirstMatch(const InterfaceExpr& expression, uint8_t family) const;

  // Parsing a listen entry resolves names through it; under resolverMutex_.
  mutable InterfaceResolver resolver_;
  mutable std::mutex resolverMutex_;
  InterfaceExpr bind_;
  InterfaceExpr lan_;
  mutable std::mutex cacheMutex_;
  mutable std::array<std::optional<SockAddr>, 2> cache_;  // IPv4, other; under cacheMutex_
};

namespace {

SockAddr AnyOfFamily(uint8_t family) {
  return SockAddr::Any(family == SockAddr::kFamilyIPv6);
}

// The published rules. The pointer is swapped and copied under its mutex,
// held only for that: a reader keeps its copy, and the rules it points to,
// for as long as it reads them. (libstdc++'s atomic shared pointer would do
// the same, but ThreadSanitizer cannot see its lock bit.)
class PublishedRules {
 public:
  std::shared_ptr<const NetworkInterfaces::BindConfig> load() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return rules_;
  }
  void store(std::shared_ptr<const NetworkInterfaces::BindConfig> rules) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      rules_.swap(rules);
    }
    // The old rules, when this was their last holder, go outside the lock.
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const NetworkInterfaces::BindConfig> rules_;
};

PublishedRules& Rules() {
  // Allocated once and never freed, like the other process-wide objects below, so threads still
  // running at exit do not meet a destroyed object.
  static auto* rules = new PublishedRules();
  return *rules;
}

std::mutex& BindSettingMutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

std::string& BindSetting() {
  static auto* text = new std::string();
  return *text;
}

std::array<std::atomic<bool>, NetworkInterfaces::kProtocolCount>& ProtocolTable() {
  // The parentheses zero the flags, so every protocol starts enabled.
  static auto* table = new std::array<std::atomic<bool>, NetworkInterfaces::kProtocolCount>();
  return *table;
}

}  // namespace

NetworkInterfaces::BindConfig::BindConfig(const std::string& bindInterface,
                                          const std::string& lanMask) {
  if (!bindInterface.empty()) {
    bind_ = InterfaceExpr::Parse(bindInterface, resolver_);
    if (bind_.GetKind() == InterfaceExpr::None) {
      // The older list form is tried only after the text failed as an expression. If this fails
      // too, bind_ stays None and selection works as if no interface had been configured.
      bind_ = InterfaceExpr::Parse(InterfaceExpr::ConvertLegacyList(bindInterface), resolver_);
    }
  }
  // The LAN text has no older form to fall back on; when it fails to parse, lan_ is None and the
  // private-address test applies.
  if (!lanMask.empty()) lan_ = InterfaceExpr::Parse(lanMask, resolver_);
  // Takes the snapshot now, so that every later selection sees the
  // interfaces as they were at configuration.
  resolver_.Interfaces();
  SelectAddress(SockAddr::kFamilyIPv4);
  SelectAddress(SockAddr::kFamilyIPv6);
}

std::optional<SockAddr> NetworkInterfaces::BindConfig::FirstMatch(const InterfaceExpr& expression,
                                                                  uint8_t family) const {
  // Needed even for reading the snapshot, because ResolveListenAddress may be parsing through the
  // same resolver on another thread.
  const std::lock_guard<std::mutex> lock(resolverMutex_);
  for (const auto& [name, record] : resolver_.Interfaces()) {
    for (const AddressEntry& entry : record.addresses) {
      // The order comes from the snapshot, not from the expression: "eth1 | eth0" still yields an
      // address of eth0 when both have one of the family.
      if (entry.address.GetFamily() == family && expression.Matches(entry.address)) {
        return entry.address;
      }
    }
  }
  return std::nullopt;
}

SockAddr NetworkInterfaces::BindConfig::SelectAddress(uint8_t family) const {
  if (bind_.GetKind() == InterfaceExpr::None) return AnyOfFamily(family);
  // A rule that matches no address gives the any-address, the same answer as having no rule.
  return FirstMatch(bind_, family).value_or(AnyOfFamily(family));
}

SockAddr NetworkInterfaces::BindConfig::CachedAddress(uint8_t family) const {
  std::optional<SockAddr>& slot = cache_[family == SockAddr::kFamilyIPv4 ? 0 : 1];
  const std::lock_guard<std::mutex> lock(cacheMutex_);
  // The choice is kept for the life of these rules; a new Configure starts with an empty cache.
  // SelectAddress takes resolverMutex_ while cacheMutex_ is held, so code holding resolverMutex_
  // must not take cacheMutex_.
  if (!slot) slot = SelectAddress(family);
  return *slot;
}

SockAddr NetworkInterfaces::BindConfig::ResolveListenAddress(uint8_t family,
                                                             const std::string& text) const {
  bool ok = false;
  const SockAddr literal = SockAddr::Parse(text.c_str(), &ok);
  // A literal is returned as written, without asking whether an interface holds it. One of the
  // wrong family gives a family-none address and is not tried as an expression.
  if (ok) return literal.GetFamily() == family ? literal : SockAddr();
  InterfaceExpr expression;
  {
    // Released at the end of this block, before FirstMatch takes the same mutex; holding it longer
    // would deadlock, as std::mutex is not recursive.
    const std::lock_guard<std::mutex> lock(resolverMutex_);
    expression = InterfaceExpr::Parse(text, resolver_);
  }
  if (expression.GetKind() == InterfaceExpr::None) return SockAddr();
  // Unlike SelectAddress, no match gives a family-none address here, so the caller can tell that
  // the entry resolved to nothing.
  return FirstMatch(expression, family).value_or(SockAddr());
}

bool NetworkInterfaces::BindConfig::IsAddressAllowed(const SockAddr& address) const {
  if (lan_.GetKind() == InterfaceExpr::None) return address.IsPrivate();
  return lan_.Matches(address);
}

void NetworkInterfaces::Configure(const std::string& bindInterface, const std::string& lanMask) {
  // The rules are complete before they are published, and the interface listing and parsing happen
  // outside the lock, so readers go on with the previous rules until the swap.
  Rules().store(std::make_shared<const BindConfig>(bindInterface, lanMask));
}

void NetworkInterfaces::Reset() {
  // Queries that already copied the pointer finish with the old rules, which are freed with their
  // last holder.
  Rules().store(nullptr);
}

bool NetworkInterfaces::IsConfigured() {
  return Rules().load() != nullptr;
}

void NetworkInterfaces::SetBindInterfaceSetting(const std::string& bindInterface) {
  const std::lock_guard<std::mutex> lock(BindSettingMutex());
  // Read by BindAddress only while no rules are published; changing it does not affect published
  // ones.
  BindSetting() = bindInterface;
}

SockAddr NetworkInterfaces::BindAddress(uint8_t family) {
  if (const auto rules = Rules().load()) return rules->CachedAddress(family);
  std::string bindInterface;
  {
    const std::lock_guard<std::mutex> lock(BindSettingMutex());
    // Copied so that the lock is not held while the temporary rules below read the interface
    // table.
    bindInterface = BindSetting();
  }
  // Built anew on each call, so until Configure runs the answer follows changes to the interfaces,
  // at the cost of a table read each time.
  return BindConfig(bindInterface, std::string()).SelectAddress(family);
}

SockAddr NetworkInterfaces::ResolveListenAddress(uint8_t family, const std::string& text) {
  const auto rules = Rules().load();
  // Configure must have run before: unlike the other queries, this one has no fallback without
  // rules.
  if (!rules) ASSERT_FATAL();
  return rules->ResolveListenAddress(family, text);
}

bool NetworkInterfaces::IsAddressAllowed(const SockAddr& address) {
  // In-process addresses pass before any rule is consulted, so a LAN expression cannot shut them
  // out.
  if (address.GetFamily() == SockAddr::kFamilyInProcess) return true;
  const auto rules = Rules().load();
  if (!rules) return address.IsPrivate();
  return rules->IsAddressAllowed(address);
}

bool NetworkInterfaces::IsProtocolDisabled(uint8_t family) {
  // An unknown family counts as disabled, and testing the range first keeps the index inside the
  // table. SetProtocolDisabled ignores such a family.
  return family >= kProtocolCount || ProtocolTable()[family].load();
}

bool NetworkInterfaces::AllProtocolsDisabled() {
  for (const std::atomic<bool>& flag : ProtocolTable()) {
    // The flags are read one by one, so a change made during the loop may or may not be seen.
    if (!flag.load()) return false;
  }
  return true;
}

void NetworkInterfaces::SetProtocolDisabled(uint8_t family, bool disabled) {
  if (family < kProtocolCount) ProtocolTable()[family].store(disabled);
}
