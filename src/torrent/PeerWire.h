#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "util/BigEndian.h"

// The bytes of the piece protocol between two agents: the 20-byte idents,
// the two handshakes, the frame header and the length rule of every message
// id, and the bit order of VR_BITFIELD. Pure functions; any thread.
namespace PeerWire {

enum MessageId : uint8_t {
  VR_CHOKE = 0,
  VR_UNCHOKE = 1,
  VR_INTERESTED = 2,
  VR_NOT_INTERESTED = 3,
  VR_HAVE = 4,
  VR_BITFIELD = 5,
  VR_REQUEST = 6,
  VR_PIECE = 7,
  VR_CANCEL = 8,
  VR_HAVE_ALL = 14,
  VR_HAVE_NONE = 15,
  VR_REJECT = 16,
  VR_EXTENSION = 20,
  VR_BAD_PIECE = 21,
  VR_PEERS_LIST = 22,
  VR_FILE_ENTRY = 23,
  VR_ERROR = 24,
};

inline constexpr size_t kIdentSize = 20;
// Both idents share these 16 bytes; the last four tell the versions apart.
inline constexpr size_t kIdentCommonSize = 16;
inline constexpr char kIdentV1[] = "\x13Varomilent protocol";
inline constexpr char kIdentV2[] = "\x13Varomilent proto v2";
// The direct torrent's (version 3) handshake, told apart from these two by
// the detector of incoming connections.
inline constexpr char kIdentV3[] = "\x13Varomilent proto v3";
inline constexpr uint8_t kV1Options[8] = {0, 0, 0, 0, 0, 0x10, 0, 5};
inline constexpr size_t kInfoHashSize = 20;
inline constexpr size_t kV1RestSize = 48;  // options, info hash, peer id
inline constexpr size_t kV1HandshakeSize = kIdentSize + kV1RestSize;
inline constexpr size_t kV2PrefixSize = kIdentSize + 4;
inline constexpr size_t kFrameHeaderSize = 5;  // N and the id
inline constexpr size_t kPieceHeaderSize = 8;  // index and begin

// Peers above these packed versions get the version 2 handshake (and error
// logins).
inline constexpr uint32_t kLoginV2Version = 0x0200FFFF;

// Bounds on sizes a peer chooses, checked before anything is allocated: a
// login, the whole payload of the messages read whole (at least what the
// bitfield of the largest metadata needs), and piece data (the largest
// piece).
inline constexpr uint32_t kMaxLoginLength = 65536;
inline constexpr uint64_t kMinPayloadBound = (1u << 20) + 16384;
inline constexpr uint32_t kMaxPieceData = 33554432;

// Socket reasons, as the peer's log and the listener see them.
inline constexpr char kWrongIdent[] = "Wrong ident ";
inline constexpr char kInvalidHeaderV2[] = "Invalid header v2 (incoming)";
inline constexpr char kUnknownPacket[] = "Unknown packet";
inline constexpr char kBadPacket[] = "Bad packet";

enum class Ident { kVersion1, kVersion2, kWrong };

inline Ident ClassifyIdent(const uint8_t* ident) {
  if (std::memcmp(ident, kIdentV1, kIdentCommonSize) != 0) return Ident::kWrong;
  if (std::memcmp(ident, kIdentV1, kIdentSize) == 0) return Ident::kVersion1;
  if (std::memcmp(ident, kIdentV2, kIdentSize) == 0) return Ident::kVersion2;
  return Ident::kWrong;
}

// The 68 bytes of a version 1 handshake; infoHash and peerId are 20 bytes.
inline void WriteV1Handshake(uint8_t* out, const uint8_t* infoHash, const uint8_t* peerId) {
  std::memcpy(out, kIdentV1, kIdentSize);
  std::memcpy(out + kIdentSize, kV1Options, sizeof(kV1Options));
  std::memcpy(out + kIdentSize + sizeof(kV1Options), infoHash, kInfoHashSize);
  std::memcpy(out + kIdentSize + sizeof(kV1Options) + kInfoHashSize, peerId, 20);
}

// The 24 bytes in front of a version 2 login of loginLength bytes.
inline void WriteV2Prefix(uint8_t* out, uint32_t loginLength) {
  std::memcpy(out, kIdentV2, kIdentSize);
  StoreBigEndian32(out + kIdentSize, loginLength);
}

// A frame header: N = payloadLength + 1, then the id.
inline void WriteFrameHeader(uint8_t* out, uint8_t id, uint32_t payloadLength) {
  StoreBigEndian32(out, payloadLength + 1);
  out[4] = id;
}

// What the reader does after a frame header.
struct FrameRule {
  enum Kind {
    kComplete,  // no payload: deliver now
    kFixed,     // read `bytes` fixed words (index, begin, length)
    kPiece,     // read the piece header, then N - 9 data bytes
    kPayload,   // read `bytes` payload bytes whole
    kUnknown,   // "Unknown packet"
    kBad,       // "Bad packet"
  };
  Kind kind;
  uint32_t bytes;
};

// The largest whole payload of ids 5, 20, 22, 23 and 24 for a metadata limit
// of maxMetadataBytes: room for the bitfield of the most pieces it can hash
// (20 bytes a piece, one bit a piece).
inline uint64_t PayloadBound(uint64_t maxMetadataBytes) {
  const uint64_t bitfield = maxMetadataBytes / 160;
  return bitfield > kMinPayloadBound ? bitfield : kMinPayloadBound;
}

// The rule for id with frame length n; the id is looked at first.
inline FrameRule RuleFor(uint8_t id, uint32_t n, uint64_t payloadBound) {
  constexpr FrameRule kBad{FrameRule::kBad, 0};
  switch (id) {
    case VR_CHOKE:
    case VR_UNCHOKE:
    case VR_INTERESTED:
    case VR_NOT_INTERESTED:
    case VR_HAVE_ALL:
    case VR_HAVE_NONE:
      return n == 1 ? FrameRule{FrameRule::kComplete, 0} : kBad;
    case VR_HAVE:
    case VR_BAD_PIECE:
      return n == 5 ? FrameRule{FrameRule::kFixed, 4} : kBad;
    case VR_REQUEST:
    case VR_CANCEL:
    case VR_REJECT:
      return n == 13 ? FrameRule{FrameRule::kFixed, 12} : kBad;
    case VR_PIECE:
      if (n < 1 + kPieceHeaderSize || n - 1 - kPieceHeaderSize > kMaxPieceData) return kBad;
      return {FrameRule::kPiece, static_cast<uint32_t>(kPieceHeaderSize)};
    case VR_BITFIELD:
    case VR_EXTENSION:
    case VR_PEERS_LIST:
    case VR_FILE_ENTRY:
    case VR_ERROR:
      if (n < 1 || n - 1 > payloadBound) return kBad;
      return {FrameRule::kPayload, n - 1};
    default:
      return {FrameRule::kUnknown, 0};
  }
}

// Each byte's mirror image: the agent keeps piece i in bit i % 8 (lowest
// first), VR_BITFIELD carries it in bit 7 - i % 8.
inline constexpr std::array<uint8_t, 256> kBitReverse = [] {
  std::array<uint8_t, 256> table{};
  for (int byte = 0; byte < 256; ++byte) {
    uint8_t mirror = 0;
    for (int bit = 0; bit < 8; ++bit) {
      if ((byte >> bit) & 1) mirror |= static_cast<uint8_t>(0x80 >> bit);
    }
    table[byte] = mirror;
  }
  return table;
}();

inline size_t BitfieldBytes(uint64_t pieces) {
  return static_cast<size_t>((pieces + 7) / 8);
}

// The agent's bit map of pieces (lowest bit first) as VR_BITFIELD carries
// it, and back; the spare bits of the last byte come out zero either way.
inline void ToWireBitfield(const uint8_t* agentBits, uint8_t* wire, uint64_t pieces) {
  const size_t bytes = BitfieldBytes(pieces);
  for (size_t i = 0; i < bytes; ++i) wire[i] = kBitReverse[agentBits[i]];
  if (const unsigned spare = static_cast<unsigned>(bytes * 8 - pieces); spare != 0) {
    wire[bytes - 1] &= static_cast<uint8_t>(0xFF << spare);
  }
}

inline void FromWireBitfield(const uint8_t* wire, uint8_t* agentBits, uint64_t pieces) {
  const size_t bytes = BitfieldBytes(pieces);
  for (size_t i = 0; i < bytes; ++i) agentBits[i] = kBitReverse[wire[i]];
  if (const unsigned spare = static_cast<unsigned>(bytes * 8 - pieces); spare != 0) {
    agentBits[bytes - 1] &= static_cast<uint8_t>(0xFF >> spare);
  }
}

}  // namespace PeerWire
