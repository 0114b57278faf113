#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "core/PeerID.h"

// The packets of a relay link: a 30-byte header (big-endian length of the
// whole packet, connection id, a fixed byte, the type and a PeerID), then
// length - 30 payload bytes. The PeerID names the agent at the other end of
// the virtual connection; in REGISTER it is the sender's own.
namespace Relay {

enum PacketType : uint8_t {
  kRegister = 1,
  kConnect = 2,
  kAccept = 3,
  kData = 4,
  kClose = 5,
};

// One virtual connection on one relay link: the remote agent and the
// connection id its opener chose (host order in memory).
struct ConnectionID {
  PeerID peer;
  uint32_t id = 0;

  bool operator==(const ConnectionID&) const = default;
  auto operator<=>(const ConnectionID&) const = default;
  size_t Hash() const;
};

struct PacketHeader {
  static constexpr size_t kSize = 30;
  // What this side writes at byte 8; nobody reads it.
  static constexpr uint8_t kFixedByte = 2;
  static constexpr uint32_t kRegisterId = 0xFFFFFFFF;
  static constexpr uint32_t kMaxDataPayload = 33554432;

  uint32_t length = kSize;
  uint32_t id = 0;
  uint8_t type = 0;
  PeerID peer;

  static PacketHeader Read(const uint8_t* bytes);
  void Write(uint8_t* bytes) const;
  ConnectionID Key() const { return ConnectionID{peer, id}; }
  // A header without payload for key.
  static std::array<uint8_t, kSize> Control(uint8_t type, const ConnectionID& key);
};

// The big-endian fields inside a header's bytes.
void WriteHeaderLength(uint8_t* header, uint32_t length);
void WriteHeaderPeer(uint8_t* header, const PeerID& peer);

}  // namespace Relay

template <>
struct std::hash<Relay::ConnectionID> {
  size_t operator()(const Relay::ConnectionID& key) const { return key.Hash(); }
};
