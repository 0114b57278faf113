#pragma once

#include <cstddef>
#include <cstdint>

class TunnelledSocket;

// What runs on a virtual connection of a tunnel: the type of its open packet
// towards remotes that understand commands.
enum class TunnelCommand : uint8_t {
  kUnstated = 1,
  kPeerConnection = 7,
  kPeerMessageConnection = 8,
  kPeerConnectionHandedOn = 9,
  kDirectTorrent = 10,
  kDirectTorrentV3 = 11,
  kSpeedTest = 16,
  kClusterMessages = 20,
  kClusterTransfer = 21,
  kClusterAlignment = 22,
};

// One tunnel packet's header, as read: the length counts the header too.
struct TunnelPacketHeader {
  // Packet types, the same in both header versions; 7 to 30 are opens that
  // carry their command as the type.
  enum Type : uint8_t {
    kOpen = 1,
    kAccept = 2,
    kData = 3,
    kClose = 4,
    kPing = 5,
    kCompressed = 6,
    kFirstCommand = 7,
    kLastCommand = 30,
  };

  uint8_t version = 0;
  uint32_t length = 0;
  uint8_t type = 0;
  uint32_t id = 0;

  static bool IsOpen(uint8_t type) {
    return type == kOpen || (type >= kFirstCommand && type <= kLastCommand);
  }
};

// Remotes above 2.1.65535 read version-2 headers.
constexpr uint32_t kTunnelVersion2MinPeerVersion = 0x02020000;
// Remotes from 4.0.0 on take the command as the open packet's type.
constexpr uint32_t kTunnelCommandMinPeerVersion = 0x04000000;

bool TunnelUsesVersion2(uint32_t remotePeerVersion);
// The type of an open packet for command towards a remote of that version.
uint8_t TunnelOpenPacketType(TunnelCommand command, uint32_t remotePeerVersion);

// Version 1: big-endian 16-bit length, version byte 1, type, big-endian id.
struct TunnelConnectionVersion1Traits {
  using Key = uint32_t;
  using Socket = TunnelledSocket;
  static constexpr size_t kHeaderSize = 8;
  static constexpr uint8_t kVersion = 1;
  static constexpr uint32_t kMaxLength = 0xFFFE;
  // A data packet's payload fits one 1,470-byte packet.
  static constexpr size_t kMaxDataPayload = 1462;

  // A length above kMaxLength is reported and written cut to 16 bits.
  static void Write(uint8_t* out, uint32_t length, uint8_t type, uint32_t id);
  static TunnelPacketHeader Read(const uint8_t* in);
};

// Version 2: version byte 2, big-endian 32-bit length, type, big-endian id.
struct TunnelConnectionVersion2Traits {
  using Key = uint32_t;
  using Socket = TunnelledSocket;
  static constexpr size_t kHeaderSize = 10;
  static constexpr uint8_t kVersion = 2;

  static void Write(uint8_t* out, uint32_t length, uint8_t type, uint32_t id);
  static TunnelPacketHeader Read(const uint8_t* in);
};
