#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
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
  static constexpr uint8_t kKindBare = 0x22;
  static constexpr uint8_t kKindRandom23 = 0x23;
  static constexpr uint8_t kKindKeyDerived = 0x24;
  // A key-derived id carries this many bytes of the key's end.
  static constexpr size_t kKeyTailSize = 9;

  constexpr PeerID() = default;

  // The bytes when length is exactly kSize; otherwise the all-zero id, never
  // a partial copy.
  static PeerID FromBytes(const void* data, size_t length);
  static PeerID FromBytes(const ByteVector& bytes);
  // Null, or a span of another length, gives the all-zero id.
  static PeerID FromBytes(const std::span<const uint8_t>* bytes);
  // 40 hexadecimal digits of either case; any other text is read as lenient
  // Base32 and its first (at most 20) bytes fill the front of the id, the
  // rest zero. Text that reads as nothing gives the all-zero id.
  static PeerID FromString(const std::string& text);
  // 20 bytes of the program's random generator with the kind byte 0x20.
  static PeerID NewRandom();
  // The same into an existing id.
  static void NewRandom(PeerID* id);
  // 20 random bytes with the kind byte 0x23.
  static PeerID RandomKind23();
  // Kind byte 0x22, the rest zero: an id that is required but names no agent.
  static PeerID BareKind22();
  // Kind 0x24: bytes 1 to 9 the last nine bytes of key, bytes 10 to 19 those
  // of agent. A key shorter than 10 bytes derives the all-zero id.
  static PeerID FromKeyAndSuffix(const ByteVector& key, const PeerID& agent);
  static PeerID FromKeyAndSuffix(const ByteVector* key, const PeerID& agent);

  // The agent's own id: all zero until start-up loads or makes one.
  static PeerID GetCurrent();
  static void SetCurrent(const PeerID& id);

  // Byte 0 becomes 0x20; the body stays.
  void SetKindAgent() { bytes_[0] = kKindAgent; }

  // A key-derived id (the low four bits of byte 0 are 4) whose bytes 1 to 9
  // are the last nine bytes of key; any other id matches no key. A key
  // shorter than 10 bytes (it comes from configuration or the console)
  // matches nothing.
  bool MatchesKey(const ByteVector& key) const;
  bool MatchesKey(const ByteVector* key) const;
  bool IsKeyDerived() const { return (bytes_[0] & 0x0F) == 4; }
  // Bytes 1 to 9 of a key-derived id; an empty span for any other.
  std::span<const uint8_t> KeyTail() const;
  // The id that stands for every id with the same last ten bytes: kind byte
  // 0x20, bytes 10 to 19 of this id, the rest zero.
  PeerID WithSuffixOf() const;

  // Bytes 0 to 9 equal: the same kind and, for key-derived ids, the same key
  // tail.
  bool SamePrefix(const PeerID& other) const;
  // Bytes 10 to 19 equal: the same agent.
  bool SameSuffix(const PeerID& other) const;

  bool IsSet() const;
  bool IsEmpty() const { return !IsSet(); }
  // The kind byte's high nibble is set, or the id is all zero.
  bool HasKindNibbleOrEmpty() const { return (bytes_[0] & 0xF0) != 0 || IsEmpty(); }
  bool KindBit0() const { return (bytes_[0] & 1) != 0; }
  // Bytes 18 and 19, big-endian: log lines name a peer "[%04X]" by it.
  uint16_t ShortTag() const { return static_cast<uint16_t>(bytes_[18] << 8 | bytes_[19]); }
  // Bytes 16 to 19 little-endian, unmixed.
  size_t Hash() const;

  // 40 upper-case hexadecimal digits, byte 0 first.
  std::string ToHex() const;
  std::string ToString() const { return ToHex(); }
  // RFC 4648 Base32, upper case, no padding: always 32 characters.
  std::string ToBase32() const;
  static std::string BytesToBase32(const uint8_t* bytes);
  ByteVector ToByteVector() const;
  const uint8_t* data() const { return bytes_.data(); }

  bool operator==(const PeerID& other) const = default;
  // Byte order, as memcmp compares.
  std::strong_ordering operator<=>(const PeerID& other) const = default;

 private:
  std::array<uint8_t, kSize> bytes_{};
};

template <>
struct std::hash<PeerID> {
  size_t operator()(const PeerID& id) const { return id.Hash(); }
};
