#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "util/ByteVector.h"

// The per-piece hash records of a torrent with two look-ups over them: from
// a piece hash to the pieces that have it (identical pieces of one file),
// and from a rolling checksum to its pieces (where a known piece lies in a
// changed file). Index lists keep the order pieces were set in. Core thread
// only.
class PieceHashIndex {
 public:
  // The index states of a piece's record.
  static constexpr int32_t kHashUnknown = 0;
  static constexpr int32_t kHashClaimed = 1;
  static constexpr int32_t kHashHashing = 2;
  static constexpr int32_t kHashKnown = 3;

  struct PieceInfo {
    ByteVector expected_hash;
    // The hash computed for a piece whose expected hash is not known.
    ByteVector computed_hash;
    uint32_t rolling_checksum = 0;
    uint64_t index = 0;
    // 0 hash unknown, 1 claimed for a read that will index it, 2 being
    // hashed, 3 hash known.
    int32_t index_state = 0;
  };

  // n records; records beyond n go, the two look-ups stay as they are.
  void Resize(uint64_t n);
  // Stores piece index's hash (moved in) and rolling checksum (0: none, not
  // indexed) and lists the piece under both.
  void SetPiece(uint64_t index, ByteVector hash, uint32_t rollingChecksum);
  // The pieces with the hash or the checksum, in the order they were set;
  // an empty list when none (the look-up adds nothing). Read at once: the
  // reference is into the index.
  const std::vector<uint64_t>& FindByHash(const ByteVector& hash) const;
  const std::vector<uint64_t>& FindByRollingChecksum(uint32_t checksum) const;

  uint64_t Size() const { return pieces_.size(); }
  PieceInfo& operator[](uint64_t index) { return pieces_[index]; }
  const PieceInfo& operator[](uint64_t index) const { return pieces_[index]; }
  size_t HashKeyCount() const { return by_hash_.size(); }
  size_t ChecksumKeyCount() const { return by_checksum_.size(); }

 private:
  // A hash's first 8 bytes as a little-endian number; 0 for a shorter key.
  struct HashOfHash {
    size_t operator()(const ByteVector& key) const;
  };
  struct IdentityHash {
    size_t operator()(uint32_t key) const { return key; }
  };

  std::vector<PieceInfo> pieces_;
  std::unordered_map<uint32_t, std::vector<uint64_t>, IdentityHash> by_checksum_;
  std::unordered_map<ByteVector, std::vector<uint64_t>, HashOfHash> by_hash_;
};
