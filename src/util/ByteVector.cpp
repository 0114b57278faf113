#include "util/ByteVector.h"

#include "util/string/HexText.h"

ByteVector::ByteVector(const void* data, size_t length) {
  if (data == nullptr || length == 0) return;
  // One memcpy: with an allocator of its own, the vector's range assign
  // constructs byte by byte, which sanitized builds keep as a loop.
  ResizeForOverwrite(length);
  std::memcpy(this->data(), data, length);
}

std::string ByteVector::ToString() const {
  return UpperHex(data(), size());
}

std::string ByteVector::ToDebugString() const {
  return UpperHex(data(), size());
}
