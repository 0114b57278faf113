#pragma once

#include <cstdint>

#include "net/util/SockAddr.h"

// What goes with a received sync packet to the core thread: the sender's
// address and port, the address it was sent to (a multicast group, the
// broadcast address or one of this host's addresses, port 0), a field that is
// always 0, and the packet's kind (1 or 2).
struct SyncPacketInfo {
  SockAddr source;
  SockAddr destination;
  int32_t reserved = 0;
  int32_t kind = 0;
};
