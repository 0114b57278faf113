#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "net/util/SockAddr.h"

// The machine's network interfaces, and the process-wide bind and LAN rules
// derived from the settings bind_interface and net.lan_mask.
//
// Snapshots (List and the look-ups by address) keep nothing between calls;
// any thread. The rules are one immutable object published through a shared
// pointer swapped whole under a mutex: Configure and Reset replace it on the
// thread that starts and stops the network session, readers on every thread
// see the old or the new rules whole. Its bind address cache has a mutex of
// its own. The protocol-disabled table is written by the settings step only.
class NetworkInterfaces {
 public:
  // One address of an interface; ordered by SockAddr::Compare of the address.
  struct AddressEntry {
    SockAddr address;  // port 0
    SockAddr netmask;  // the family's all-ones mask when the system gives none
    bool operator<(const AddressEntry& other) const { return address < other.address; }
    bool operator==(const AddressEntry& other) const {
      return address == other.address && netmask == other.netmask;
    }
  };
  using AddressSet = std::set<AddressEntry>;

  // Filters of the addresses taken into an interface's set.
  enum ListFlags : uint32_t {
    SkipLoopback = 1,  // exactly 127.0.0.1 or ::1
    OnlyLocal = 2,     // SockAddr::IsLocal only
    SkipLocal = 4,
    SkipIPv4 = 8,
    SkipIPv6 = 16,
  };

  struct Interface {
    std::string name;
    uint32_t index = 0;       // 0 when the system has none
    std::string linkAddress;  // "xx:xx:xx:xx:xx:xx"; empty without a link-level entry
    // The first address accepted, :: until one is.
    SockAddr primaryAddress = SockAddr::Any(true);
    AddressSet addresses;
    uint8_t kind = 0;  // 0 wired, 1 wireless; this platform's listing leaves 0

    // Applies flags and inserts the entry unless its address is there; false
    // when the family or the flags refuse it.
    bool AddAddress(const SockAddr& address, const SockAddr& netmask, uint32_t flags);
    // Index and kind are not compared.
    bool operator==(const Interface& other) const;
  };
  // By interface name, byte order.
  using InterfaceMap = std::map<std::string, Interface>;

  // A fresh snapshot of every interface, up or down, with the addresses the
  // flags let through. Empty, after the line "failed to list network
  // interfaces: %d (%s)", when the system cannot list them.
  static InterfaceMap List(uint32_t flags = 0);
  // The numeric text of an IPv4, IPv6 or link-level address (a scope suffix
  // cut off); empty for other families and on failure.
  static std::string LinkAddressText(const sockaddr* address);
  // The first interface, in name order, holding the 16 address bytes of
  // address: its index (0 when none) or name (empty when none).
  static uint32_t InterfaceIndexOf(const SockAddr& address);
  static std::string InterfaceNameOf(const SockAddr& address);
  // The first private address of that family (0: any), loopback 127.0.0.1
  // and ::1 left out; :: when there is none.
  static SockAddr FirstLocalAddress(uint8_t family);
  // The link address of the interface holding address (family, bytes and
  // port equal); "00:00:00:00:00:00" when none.
  static std::string LinkAddressOf(const SockAddr& address);

  // Replaces the process-wide rules: bindInterface is parsed as an interface
  // expression (or converted from the older list form), lanMask as an
  // expression; the interface snapshot is taken now.
  static void Configure(const std::string& bindInterface, const std::string& lanMask);
  // Removes the rules.
  static void Reset();
  static bool IsConfigured();
  // The settings step's bind_interface text, which BindAddress reads while
  // no rules are configured.
  static void SetBindInterfaceSetting(const std::string& bindInterface);
  // The bind address of that family (SockAddr family codes): the first
  // address of the snapshot the bind expression matches, cached until the
  // next Configure; the family's any-address when none.
  static SockAddr BindAddress(uint8_t family);
  // The address of that family a listen entry names: a literal address of
  // the family, or the first address an expression matches; family none
  // otherwise. The rules must be configured.
  static SockAddr ResolveListenAddress(uint8_t family, const std::string& text);
  // Whether address counts as on the local network: the in-process kind
  // always; else the LAN expression, or without one SockAddr::IsPrivate.
  static bool IsAddressAllowed(const SockAddr& address);

  // 29 flags by family number 0 to 28, all false at start.
  static constexpr uint8_t kProtocolCount = 29;
  static bool IsProtocolDisabled(uint8_t family);
  static bool AllProtocolsDisabled();
  static void SetProtocolDisabled(uint8_t family, bool disabled);

  class BindConfig;
};
