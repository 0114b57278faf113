#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/PeerID.h"
#include "net/RelayPacketHeader.h"

// One relay packet as a client or the relay writes it: the 30-byte header
// (length, id, fixed byte 2, type, PeerID) and the payload.
inline std::vector<uint8_t> RelayTestPacket(uint8_t type, uint32_t id, const PeerID& peer,
                                            std::span<const uint8_t> payload = {}) {
  std::vector<uint8_t> bytes(Relay::PacketHeader::kSize);
  Relay::PacketHeader header;
  header.length = static_cast<uint32_t>(bytes.size() + payload.size());
  header.id = id;
  header.type = type;
  header.peer = peer;
  header.Write(bytes.data());
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}
