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
class NetworkConfig {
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
  static NetworkConfig& Instance();

  Values Get() const;
  void Set(Values values);
  // The gate that the record's replacement holds exclusively; the pools'
  // resume holds it shared so that it never overlaps a replacement.
  SharedSpinFlags& Gate() const { return lock_; }

  // True, with the line "Network protocol is disabled by bind_interface=%s,
  // interface=%a", when bind_interface names an interface whose bind address
  // is of the other family than family (AF_INET or AF_INET6).
  static bool IsProtocolDisabled(int family, const std::string& bindInterface,
                                 const SockAddr& bindAddress);

 private:
  NetworkConfig() = default;

  mutable SharedSpinFlags lock_;
  Values values_;
};
