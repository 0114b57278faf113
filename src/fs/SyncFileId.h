#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

class BencodedDict;
class BencStreamWriter;
class ByteVector;

// The identity of a file on its storage, independent of its name: on a local
// disk the device number (id_high) and the inode number (id_low). The all-zero
// id is the empty, invalid one. A plain value.
struct SyncFileId {
  static constexpr size_t kSize = 16;

  uint64_t id_high = 0;
  uint64_t id_low = 0;

  bool IsValid() const { return id_high != 0 || id_low != 0; }
  bool operator==(const SyncFileId& other) const = default;
  // The inequality test: either half differs.
  bool Compare(const SyncFileId& other) const { return !(*this == other); }
  // High halves first, then low halves, both unsigned.
  bool operator<(const SyncFileId& other) const {
    return id_high != other.id_high ? id_high < other.id_high : id_low < other.id_low;
  }

  // "high:low", both unsigned decimal.
  std::string ToString() const;

  // The halves under "id_high" and "id_low" of dict; a missing key reads 0.
  static SyncFileId FromBencode(const BencodedDict& dict);
  // Appends the keys "id_high" and "id_low" with their values, in that order,
  // to an open dictionary.
  void WriteBencode(BencStreamWriter& writer) const;
  // 16 bytes, id_high then id_low, each little-endian: the key of the file-id
  // storage.
  void AppendBinary(ByteVector& buffer) const;
  // The two values of a serialised entry's id, high then low. Another count
  // is a caller's fault, reported; the first two values present are taken
  // (0 for a missing one).
  static SyncFileId FromList(const std::vector<int64_t>& values);

  // The 16 bytes of an entry's file-id part: id_low then id_high, each
  // little-endian, as stored entries hold them.
  static SyncFileId FromBytes(const uint8_t* bytes) {
    SyncFileId id;
    std::memcpy(&id.id_low, bytes, 8);
    std::memcpy(&id.id_high, bytes + 8, 8);
    return id;
  }
  void ToBytes(uint8_t* bytes) const {
    std::memcpy(bytes, &id_low, 8);
    std::memcpy(bytes + 8, &id_high, 8);
  }
};
