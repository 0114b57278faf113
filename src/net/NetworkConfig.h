#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/util/NetworkInterfaces.h"
#include "net/util/SockAddr.h"
#include "util/ExclusiveSpinGuard.h"

// The network layer's process-wide configuration record: the bind address,
// the machine's interfaces, the range of local ports for outgoing
// connections and which protocol families may be used. The settings store
// fills it (ApplyNetworkSettings); the network layer reads copies.
//
// Threads: any; the record is read under its reader lock and replaced under
// its exclusive lock.
class NetworkConfiguration {
 public:
  struct Values {
    // The address of bind_interface; family none when there is none.
    SockAddr bindAddress;
    NetworkInterfaces::InterfaceMap interfaces;
    // Local ports of outgoing connections: 0 for any first port; a last port
    // of 0 sets no upper bound.
    uint16_t firstOutgoingPort = 0;
    uint16_t lastOutgoingPort = 0;
    bool ipv4Enabled = true;
    bool ipv6Enabled = true;
  };

  // Made on first use and never destroyed.
  static NetworkConfiguration& Instance();

  Values Get() const;
  void Set(Values values);
  // The gate that the record's replacement holds exclusively; the pools'
  // resume holds it shared so that it never overlaps a replacement.
  SharedSpinFlags& Gate() const { return lock_; }

  // What the protocol switch reads: the family switches of settings.dat, the
  // network state, use_only_bind_interface and the bind interface with the
  // address it resolved to.
  struct ProtocolInputs {
    bool disableIPv4 = false;
    bool disableIPv6 = false;
    bool noNetwork = false;
    bool useOnlyBindInterface = false;
    std::string bindInterface;
    SockAddr bindAddress;
  };
  // The inputs in force now, with the bind address given.
  static ProtocolInputs CurrentInputs(const SockAddr& bindAddress);
  // Whether family (AF_INET or AF_INET6) may not be used: switched off by
  // its setting or by the absence of a network; else, only when
  // use_only_bind_interface is on, when the bind interface gave no concrete
  // address of the family (then with the line "Network protocol is disabled
  // by bind_interface=%s, interface=%a").
  static bool IsProtocolDisabled(int family, const ProtocolInputs& inputs);
  // The same with the inputs in force and the record's bind address.
  bool IsProtocolDisabled(int family) const;

 private:
  NetworkConfiguration() = default;

  mutable SharedSpinFlags lock_;
  Values values_;
};
