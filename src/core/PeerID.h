#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>

#include "util/ByteVector.h"

// The 20-byte identity of an agent as other agents see it. Byte 0 is the kind
// byte (0x20 for an agent's own random id); all zero means "no peer". A plain,
// trivially copyable value used by one thread at a time; the process-wide
// current id (GetCurrent/SetCurrent) may be read and set from any thread.
class PeerID {
 public:
  static constexpr size_t kSize = 20;
  static constexpr uint8_t kKindAgent = 0x20;

  constexpr PeerID() = default;

  // The bytes when length is exactly kSize; otherwise the all-zero id, never
  // a partial copy.
  static PeerID FromBytes(const void* data, size_t length);
  static PeerID FromBytes(const ByteVector& bytes);
  // 40 hexadecimal digits of either case; any other text is read as lenient
  // Base32 and its first (at most 20) bytes fill the front of the id, the
  // rest zero. Text that reads as nothing gives the all-zero id.
  static PeerID FromString(const std::string& text);
  // 20 bytes of the program's random generator with the kind byte 0x20.
  static PeerID NewRandom();

  // The agent's own id: all zero until start-up loads or makes one.
  static PeerID GetCurrent();
  static void SetCurrent(const PeerID& id);

  // An id of a cluster member: the low four bits of byte 0 are 4 and bytes 1
  // to 9 are the last nine bytes of the cluster's key. A key shorter than 10
  // bytes is a programming error (fatal).
  bool MatchesKey(const ByteVector& key) const;
  // The id that stands for every id with the same last ten bytes: kind byte
  // 0x20, bytes 10 to 19 of this id, the rest zero.
  PeerID WithSuffixOf() const;

  // Bytes 0 to 9 equal: the same kind and, for key-derived ids, the same key
  // tail.
  bool SamePrefix(const PeerID& other) const;

  bool IsSet() const;
  bool IsEmpty() const { return !IsSet(); }

  // 40 upper-case hexadecimal digits, byte 0 first.
  std::string ToHex() const;
  // RFC 4648 Base32, upper case, no padding: always 32 characters.
  std::string ToBase32() const;
  ByteVector ToByteVector() const;
  const uint8_t* data() const { return bytes_.data(); }

  bool operator==(const PeerID& other) const = default;
  // Byte order, as memcmp compares.
  std::strong_ordering operator<=>(const PeerID& other) const = default;

 private:
  std::array<uint8_t, kSize> bytes_{};
};
