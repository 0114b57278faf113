/*
 * Encodes and decodes the tunnel packet headers and picks header version and open type by the
 * remote's version. Write and Read of one version must agree byte for byte.
 */
#include "net/TunnelPacketHeader.h"

#include "logging/Log.h"
#include "util/BigEndian.h"

bool TunnelUsesVersion2(uint32_t remotePeerVersion) {
  return remotePeerVersion >= kTunnelVersion2MinPeerVersion;
}

uint8_t TunnelOpenPacketType(TunnelCommand command, uint32_t remotePeerVersion) {
  // Older remotes get a plain open, so the command does not reach them.
  if (remotePeerVersion < kTunnelCommandMinPeerVersion) return TunnelPacketHeader::kOpen;
  return static_cast<uint8_t>(command);
}

void TunnelConnectionVersion1Traits::Write(uint8_t* out, uint32_t length, uint8_t type,
                                           uint32_t id) {
  if (length > kMaxLength) ASSERT_FAILED();
  // For 1,462 payload bytes of data the length is 1,470, so the header starts 05 BE 01 03.
  StoreBigEndian16(out, static_cast<uint16_t>(length));
  out[2] = kVersion;
  out[3] = type;
  StoreBigEndian32(out + 4, id);
}

TunnelPacketHeader TunnelConnectionVersion1Traits::Read(const uint8_t* in) {
  return TunnelPacketHeader{in[2], LoadBigEndian16(in), in[3], LoadBigEndian32(in + 4)};
}

void TunnelConnectionVersion2Traits::Write(uint8_t* out, uint32_t length, uint8_t type,
                                           uint32_t id) {
  out[0] = kVersion;
  StoreBigEndian32(out + 1, length);
  out[5] = type;
  StoreBigEndian32(out + 6, id);
}

TunnelPacketHeader TunnelConnectionVersion2Traits::Read(const uint8_t* in) {
  return TunnelPacketHeader{in[0], LoadBigEndian32(in + 1), in[5], LoadBigEndian32(in + 6)};
}
