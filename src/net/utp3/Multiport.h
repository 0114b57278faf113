#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "util/ByteVector.h"

namespace Utp3 {

// The local port list a handshake announces: each port 16-bit
// little-endian, the first the main port, then a 0. Empty when multiport is
// off or there are no ports.
ByteVector BuildLocalPortList(bool multiport, std::span<const uint16_t> ports);

// The peer's ports from the variable part of its handshake (n bytes, read
// within them only): read up to a 0 or the end. A list whose first port is
// not peerPort (the port this side sees the peer on: address translation on
// the way) is logged and dropped.
std::vector<uint16_t> ReadPeerPortList(const uint8_t* list, size_t length, uint16_t peerPort);

// The port send thread index sends to: list[index mod n]. Only called with
// a non-empty list.
inline uint16_t PortForSendThread(const std::vector<uint16_t>& peerPorts, size_t index) {
  return peerPorts[index % peerPorts.size()];
}

}  // namespace Utp3
