#pragma once

#include <cstddef>
#include <cstdint>

class BencEntity;

// The self-identifying datagram of the LAN exchange between agents: a 5-byte
// magic naming its kind ("KOLVA" kind 1, "TEMRI" kind 2), one byte written as
// 0x00 and never examined, then one bencoded dictionary. So far the readers.
// Free of shared state: any thread.
class SyncPacket {
 public:
  static constexpr size_t kMagicLength = 5;
  static constexpr size_t kHeaderLength = 6;

  // 1 or 2 by the magic; 0 when the data is shorter than the magic or
  // neither magic matches (byte for byte).
  static int32_t GetKind(const uint8_t* data, size_t length);
  // The body (from offset 6 to the end) parsed into out: true only when it is
  // one bencoded dictionary. Data without a body gives false.
  static bool ParseBody(const uint8_t* data, size_t length, BencEntity& out);
};
