/*
 * Turns relay packet headers into their 30 wire bytes and back, whatever the host's byte order. A
 * packet with payload is built in two steps: Control fills in a header with length 30, then
 * WriteHeaderLength overwrites the length with the full size.
 */
#include "net/RelayPacketHeader.h"

#include <cstring>

namespace Relay {

namespace {

uint32_t ReadBigEndian32(const uint8_t* bytes) {
  // Widened before the shift, as a byte from 0x80 up moved by 24 in a plain int would reach the
  // sign bit. The bytes 00 00 01 02 read as 258.
  return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
         static_cast<uint32_t>(bytes[2]) << 8 | static_cast<uint32_t>(bytes[3]);
}

void WriteBigEndian32(uint8_t* bytes, uint32_t value) {
  bytes[0] = static_cast<uint8_t>(value >> 24);
  bytes[1] = static_cast<uint8_t>(value >> 16);
  bytes[2] = static_cast<uint8_t>(value >> 8);
  bytes[3] = static_cast<uint8_t>(value);
}

}  // namespace

size_t ConnectionID::Hash() const {
  // The PeerID's tail is random for agents; the id spreads one agent's keys.
  return peer.Hash() * 31 + std::hash<uint32_t>()(id);
}

// The caller must have a whole header at hand; length and type are returned as received.
PacketHeader PacketHeader::Read(const uint8_t* bytes) {
  PacketHeader header;
  header.length = ReadBigEndian32(bytes);
  header.id = ReadBigEndian32(bytes + 4);
  header.type = bytes[9];
  header.peer = PeerID::FromBytes(bytes + 10, PeerID::kSize);
  return header;
}

void PacketHeader::Write(uint8_t* bytes) const {
  WriteBigEndian32(bytes, length);
  WriteBigEndian32(bytes + 4, id);
  bytes[8] = kFixedByte;
  bytes[9] = type;
  WriteHeaderPeer(bytes, peer);
}

std::array<uint8_t, PacketHeader::kSize> PacketHeader::Control(uint8_t type,
                                                               const ConnectionID& key) {
  std::array<uint8_t, kSize> bytes{};
  PacketHeader header;
  header.id = key.id;
  header.type = type;
  header.peer = key.peer;
  header.Write(bytes.data());
  return bytes;
}

void WriteHeaderLength(uint8_t* header, uint32_t length) {
  WriteBigEndian32(header, length);
}

void WriteHeaderPeer(uint8_t* header, const PeerID& peer) {
  std::memcpy(header + 10, peer.data(), PeerID::kSize);
}

}  // namespace Relay
