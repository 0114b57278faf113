#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Hexadecimal text of bytes: digests, identifiers and guard records. Reentrant.

// Writes the upper-case digits of count bytes at out: 2 * count characters,
// no NUL.
void WriteUpperHex(const void* bytes, size_t count, char* out);
// The upper-case digits of count bytes.
std::string UpperHex(const void* bytes, size_t count);
inline std::string UpperHex(std::string_view bytes) {
  return UpperHex(bytes.data(), bytes.size());
}
// The same in lower-case digits.
void WriteLowerHex(const void* bytes, size_t count, char* out);
std::string LowerHex(const void* bytes, size_t count);
// The value of one hexadecimal digit of either case, or -1 for any other
// character.
int HexDigitValue(char c);
