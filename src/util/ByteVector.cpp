#include "util/ByteVector.h"

namespace {

std::string HexUpper(const unsigned char* bytes, size_t count) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text(count * 2, '\0');
  for (size_t i = 0; i < count; ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return text;
}

}  // namespace

ByteVector::ByteVector(const void* data, size_t length) {
  if (data == nullptr || length == 0) return;
  const auto* bytes = static_cast<const unsigned char*>(data);
  assign(bytes, bytes + length);
}

std::string ByteVector::ToString() const { return HexUpper(data(), size()); }

std::string ByteVector::ToDebugString() const { return HexUpper(data(), size()); }
