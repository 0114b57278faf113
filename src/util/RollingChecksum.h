#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "util/ByteVector.h"
#include "util/RollingChecksumDigest.h"

// The weak checksum that finds a file's pieces at any byte offset: the
// rsync-style pair of sums with a byte offset of 31 (the rollsum of
// librsync). s1 is the sum of (b + 31) over the window, s2 the sum of the
// values s1 takes as the bytes are added; both wrap modulo 2^32 and only their
// low 16 bits reach the digest. The window moves one byte forward in constant
// time, so the rescan can look a digest up at every offset.
//
// A plain value kept by the one routine that uses it. Update, the summing of
// whole blocks, lives with the cryptographic primitives (crypto/).
class RollingChecksum {
 public:
  RollingChecksum() = default;
  RollingChecksum(const void* bytes, size_t length) { Update(bytes, length); }
  explicit RollingChecksum(const ByteVector& bytes) {
    Update(bytes.empty() ? nullptr : bytes.data(), bytes.size());
  }

  // Appends length bytes to the end of the window; with length 0 bytes may be
  // null. Adding bytes in several calls equals one call over all of them.
  void Update(const void* bytes, size_t length);

  // Moves the window one byte forward: out must be the window's first byte,
  // in is the byte after its end. The window keeps its length.
  void Rotate(unsigned char out, unsigned char in) {
    s1_ += static_cast<uint32_t>(in) - static_cast<uint32_t>(out);
    s2_ += s1_ - static_cast<uint32_t>(count_) * kOffsetBytes[out];
  }

  RollingChecksumDigest Digest() const {
    uint32_t value = s2_ << 16;
    if constexpr (std::endian::native == std::endian::little) {
      // The low half of s1 copied over the low half: one 16-bit move where
      // masking and OR-ing take two, on a path the rescan takes per byte.
      memcpy(&value, &s1_, 2);
    } else {
      value |= s1_ & 0xFFFF;
    }
    return RollingChecksumDigest(value);
  }

  uint64_t GetCount() const { return count_; }
  uint32_t GetS1() const { return s1_; }
  uint32_t GetS2() const { return s2_; }

  static constexpr uint32_t kByteOffset = 31;

 private:
  // b + kByteOffset for every byte b, read rather than added: a roll is bound
  // by the arithmetic units, and a load takes none of them.
  static constexpr std::array<uint32_t, 256> kOffsetBytes = [] {
    std::array<uint32_t, 256> bytes{};
    for (uint32_t b = 0; b < bytes.size(); ++b) bytes[b] = b + kByteOffset;
    return bytes;
  }();

  uint64_t count_ = 0;
  uint32_t s1_ = 0;
  uint32_t s2_ = 0;
};
