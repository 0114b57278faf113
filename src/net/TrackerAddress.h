#pragma once

#include "net/util/SockAddr.h"

// A tracker as a folder's discovery knows it: its IPv4 and its IPv6 address,
// either possibly unset. Two are the same tracker when both addresses have the
// same family, address bytes and port. A plain value.
struct TrackerAddress {
  SockAddr ipv4;
  SockAddr ipv6;

  bool operator==(const TrackerAddress& other) const;
};
