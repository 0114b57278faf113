#include "util/ByteVector.h"

#include "util/string/HexText.h"

ByteVector::ByteVector(const void* data, size_t length) {
  if (data == nullptr || length == 0) return;
  ResizeForOverwrite(length);
  std::memcpy(this->data(), data, length);
}

std::string ByteVector::ToString() const {
  return UpperHex(data(), size());
}

std::string ByteVector::ToDebugString() const {
  return UpperHex(data(), size());
}
