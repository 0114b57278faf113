#pragma once

#include <cstddef>
#include <cstdint>

#include "util/ByteVector.h"

class BencEntity;

// The self-identifying datagram of the LAN exchange between agents: a 5-byte
// magic naming its kind ("KOLVA" kind 1, "TEMRI" kind 2), one byte written as
// 0x00 and never examined, then one bencoded dictionary. The kind-2 header
// also opens an SRP-encrypted stream, which is how an accepting side tells
// SRP from TLS-PSK. A packet is one whole datagram, header and body.
// Free of shared state: any thread.
class SyncPacket : public ByteVector {
 public:
  static constexpr size_t kMagicLength = 5;
  static constexpr size_t kHeaderLength = 6;

  // The header of the kind followed by value's bencoded bytes. Unbounded:
  // the LAN sender bounds the size.
  SyncPacket(const BencEntity& value, int32_t kind);

  // Appends the five magic bytes of kind (1 or 2; anything else stops the
  // process) and a 0x00 byte after what out holds.
  static void AppendMagic(int32_t kind, ByteVector& out);
  // 2 when the data is too short to tell (under five bytes), 1 when it opens
  // with either magic, 0 otherwise. An encryption-handler guess waits for more
  // bytes on 2; the LAN receiver takes only 1.
  static int32_t Detect(const uint8_t* data, size_t length);
  // 1 or 2 by the magic; 0 when the data is shorter than the magic or
  // neither magic matches (byte for byte).
  static int32_t GetKind(const uint8_t* data, size_t length);
  // The body (from offset 6 to the end) parsed into out: true only when it is
  // one bencoded dictionary. Data without a body gives false.
  static bool ParseBody(const uint8_t* data, size_t length, BencEntity& out);
  // "TEMRI" and 0x00, built once for the process and never changed.
  static const ByteVector& Kind2Header();
};
