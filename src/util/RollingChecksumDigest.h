#pragma once

#include <cstdint>

// The 32-bit digest of a rolling checksum. It is held in native order and
// stored or sent as four bytes, most significant first (the "rp" key of the
// torrent information holds one per piece). 0 means "no rolling checksum". A
// plain value: each user keeps its own.
class RollingChecksumDigest {
 public:
  RollingChecksumDigest(uint32_t value) : value_(value) {}
  // Reads the four bytes at source, at any alignment.
  explicit RollingChecksumDigest(const unsigned char* source)
      : value_(static_cast<uint32_t>(source[0]) << 24 | static_cast<uint32_t>(source[1]) << 16 |
               static_cast<uint32_t>(source[2]) << 8 | static_cast<uint32_t>(source[3])) {}

  RollingChecksumDigest& operator=(uint32_t value) {
    value_ = value;
    return *this;
  }

  bool IsZero() const { return value_ == 0; }
  uint32_t Value() const { return value_; }

  // Writes the four bytes at destination, at any alignment.
  void StoreBigEndian(unsigned char* destination) const {
    destination[0] = static_cast<unsigned char>(value_ >> 24);
    destination[1] = static_cast<unsigned char>(value_ >> 16);
    destination[2] = static_cast<unsigned char>(value_ >> 8);
    destination[3] = static_cast<unsigned char>(value_);
  }

  bool operator==(const RollingChecksumDigest& other) const = default;

 private:
  uint32_t value_;
};
