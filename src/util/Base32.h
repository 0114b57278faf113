#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/ByteVector.h"

// Base32 (RFC 4648 alphabet, most significant bit first) for folder secrets,
// peer identifiers, key fingerprints and magnet info-hashes. Pure functions,
// callable from any thread.

// Strict decoder for fixed-size fields: length must be a multiple of 8 and
// below kMaxBase32DecodeLength, capacity at least 5 * length / 8. Letters of
// either case and "2" to "7" are the digits; an "=" or a NUL ends the data and
// the positions after it count as zero. Writes exactly 5 * length / 8 bytes
// and returns true; on false (an invalid character or a size that breaks the
// rules above) out is left untouched.
bool DecodeBase32(void* out, size_t capacity, const char* text, size_t length);
constexpr size_t kMaxBase32DecodeLength = 250000;

// Lenient decoder for text that people type or read aloud: tab, line feed,
// carriage return, space and "-" are skipped; "0", "1" and "8" read as O, L and
// B. Any other character, "=" included, gives an empty result. Bits that do
// not fill a last byte are dropped.
ByteVector DecodeBase32Lenient(const std::string& text);
ByteVector DecodeBase32LenientSpan(std::string_view text);
// A null text reads as empty.
ByteVector DecodeBase32LenientSpan(const char* text);

// Upper-case text without "=" padding: n bytes give ceil(8n / 5) characters.
std::string EncodeBase32(const void* data, size_t length);
std::string EncodeBase32(const ByteVector& bytes);
std::string EncodeBase32Range(const unsigned char* begin, const unsigned char* end);
