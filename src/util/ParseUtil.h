#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Parsers for numbers, versions, switches and hexadecimal text arriving in
// settings, header fields, API parameters and peer messages. Reentrant; none
// logs, except the caller-error report of a null out in ParseInt64/ParseUInt64.

// Result codes of ParseInt64 and ParseUInt64; callers treat every code but
// kParseNumberOk as invalid.
constexpr int kParseNumberOk = 0;
// Characters follow the number.
constexpr int kParseNumberTrailingText = 1;
// No number at all, or one outside the 64-bit range.
constexpr int kParseNumberInvalid = 2;

// C rules with base 0: leading white space and a sign allowed, "0x" for
// hexadecimal, a leading "0" for octal. out is written only on kParseNumberOk.
int ParseInt64(const char* text, int64_t* out);
// As ParseInt64 with strtoull: "-1" reads as the largest 64-bit value.
int ParseUInt64(const char* text, uint64_t* out);

// The decimal value at the start of text as strtoll with base 10 gives it; 0
// when there are no digits or text is null.
int64_t ParseDecimalInt64(const char* text);

// The whole text read as ParseInt64 does, as a 32-bit value. The number must lie
// in [-2^31, 2^32 - 1]; its low 32 bits are returned, read as signed by
// ParseIntChecked and as unsigned by ParseUIntChecked ("4294967295" gives -1,
// "-1" gives 4294967295). Anything else gives 0 with ok false.
int32_t ParseIntChecked(const char* text, bool* ok = nullptr);
uint32_t ParseUIntChecked(const char* text, bool* ok = nullptr);

// "a.b.c" (or with ",") packed as (a << 24) | (b << 16) | c, where a and b fit
// 8 bits and c 16 bits; a fourth and a fifth part are read and ignored, an
// empty part counts as 0. -1 for more than 20 characters (before white space is
// trimmed), a first character that is not a digit, any other character, a
// digit in a sixth part or a part too large for its field.
int32_t ParseVersionString(const std::string& text);

// 1 for "true" and 0 for "false" (any case), else a run of "0" optionally
// followed by one "1", with tab, line feed and space allowed anywhere: 1 when
// the "1" is there, 0 otherwise. -1 for anything else, including an empty text.
int ParseBooleanValue(const std::string& text);

// ":s" gives s (0 to 59); "m:s" gives m * 60 + s (m >= 0, s 0 to 59); a text
// without ":" gives its number (>= 0). Numbers are read as scanf's "%d" reads
// them (leading white space and a sign; what follows is ignored). -1 when the
// text does not read so or the count does not fit an int.
int ParseMinutesAndSeconds(const std::string& text);

// Decodes the first n characters of text (either case, high digit first) into
// n / 2 bytes of out, writing as it goes. False for an odd n, for a NUL among
// the n characters, for a non-digit when strict (a non-digit counts as 0 when
// not strict) and when text does not end right after the n characters.
bool HexToBytes(void* out, const char* text, size_t n, bool strict);
