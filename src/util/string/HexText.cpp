#include "util/string/HexText.h"

namespace {

constexpr char kUpperDigits[] = "0123456789ABCDEF";
constexpr char kLowerDigits[] = "0123456789abcdef";

void WriteHex(const void* bytes, size_t count, const char* digits, char* out) {
  const auto* in = static_cast<const unsigned char*>(bytes);
  for (size_t i = 0; i < count; ++i) {
    out[2 * i] = digits[in[i] >> 4];
    out[2 * i + 1] = digits[in[i] & 0x0F];
  }
}

std::string Hex(const void* bytes, size_t count, const char* digits) {
  std::string text(count * 2, '\0');
  WriteHex(bytes, count, digits, text.data());
  return text;
}

}  // namespace

void WriteUpperHex(const void* bytes, size_t count, char* out) {
  WriteHex(bytes, count, kUpperDigits, out);
}

std::string UpperHex(const void* bytes, size_t count) { return Hex(bytes, count, kUpperDigits); }

void WriteLowerHex(const void* bytes, size_t count, char* out) {
  WriteHex(bytes, count, kLowerDigits, out);
}

std::string LowerHex(const void* bytes, size_t count) { return Hex(bytes, count, kLowerDigits); }

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
