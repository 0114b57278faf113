#include "util/string/HexText.h"

void WriteUpperHex(const void* bytes, size_t count, char* out) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const auto* in = static_cast<const unsigned char*>(bytes);
  for (size_t i = 0; i < count; ++i) {
    out[2 * i] = kDigits[in[i] >> 4];
    out[2 * i + 1] = kDigits[in[i] & 0x0F];
  }
}

std::string UpperHex(const void* bytes, size_t count) {
  std::string text(count * 2, '\0');
  WriteUpperHex(bytes, count, text.data());
  return text;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
