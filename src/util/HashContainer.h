#pragma once

#include <cstddef>
#include <cstdint>

#include "util/ByteVector.h"

// A borrowed look at hash bytes stored elsewhere, valid while they live.
struct HashView {
  const uint8_t* data = nullptr;
  size_t length = 0;

  // True when the length is 0 or the first 8 bytes are zero.
  bool IsEmpty() const;
  // Empty when IsEmpty, else a copy of the bytes.
  ByteVector ToByteVector() const;
};

// One content hash, SHA-1 (20 bytes) or SHA-256 (32 bytes), zero-padded to 32
// bytes. The kind is not stored but read from the content: empty when the
// first 8 bytes are zero, 32 bytes when the last 8 are not, else 20 bytes. A
// plain value.
class HashContainer {
 public:
  static constexpr size_t kSha1Size = 20;
  static constexpr size_t kSha256Size = 32;

  HashContainer() = default;
  // A length other than 0, 20 or 32 gives the empty container and a
  // non-fatal assertion.
  explicit HashContainer(const ByteVector& bytes);

  // False, with the empty container and a non-fatal assertion, when the
  // length is not 0, 20 or 32.
  bool Assign(const void* data, size_t length);
  // For hashes read from stored or received data: false, with the container
  // unchanged, when the length is not 0, 20 or 32.
  bool FromByteVector(const ByteVector& bytes);

  bool IsEmpty() const;
  // A 20-byte hash, or empty.
  bool IsSha1() const;
  // 0, 20 or 32.
  size_t Size() const;
  ByteVector ToByteVector() const;
  // As ToByteVector, but 20 zero bytes for the empty container.
  ByteVector ToByteVectorOrZero() const;
  HashView GetView() const { return HashView{bytes_, Size()}; }

  bool operator==(const HashContainer& other) const = default;

 private:
  void Clear();

  uint8_t bytes_[kSha256Size] = {};
};
