#pragma once

#include <cstdint>
#include <cstring>

// The 128-bit identity of a file on its storage (inode and device, or the
// storage's own id). The all-zero id is the empty one. A plain value.
struct SyncFileId {
  static constexpr size_t kSize = 16;

  uint64_t low = 0;
  uint64_t high = 0;

  bool IsValid() const { return low != 0 || high != 0; }
  bool operator==(const SyncFileId& other) const = default;

  // 16 bytes: low then high, each little-endian.
  static SyncFileId FromBytes(const uint8_t* bytes) {
    SyncFileId id;
    std::memcpy(&id.low, bytes, 8);
    std::memcpy(&id.high, bytes + 8, 8);
    return id;
  }
  void ToBytes(uint8_t* bytes) const {
    std::memcpy(bytes, &low, 8);
    std::memcpy(bytes + 8, &high, 8);
  }
};
