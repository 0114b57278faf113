#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class ByteVector;

// Numbers, switches and host-and-port texts read from settings, API
// parameters and peers, and a count written short. None of them reports or
// overflows: a text that does not read gives 0 (or false). Reentrant; any
// thread.

// The decimal digits at the start of text, up to the first other character;
// 0 when there are none (no sign, blank or prefix is taken) and when the value
// exceeds 2^64 - 1.
uint64_t ParseDecimalUInt64(std::string_view text);
// As ParseDecimalUInt64 after one optional "-"; 0 outside -2^63 .. 2^63 - 1.
int64_t StringToInt64(std::string_view text);
// The C library's atoi, except that a value outside the 32-bit range gives
// the nearest 32-bit value instead of an undefined one. Null gives 0.
int32_t StringToIntAtoi(const char* text);
// True for "true" in any case, else when strtol in base 10 reads a value other
// than 0 ("1", " 7", "-1"). Null gives false.
bool ParseBoolString(const char* text);
// strtod of text: leading blanks skipped, text after the number ignored. 0
// with ok false when nothing converts or the value is out of the double's
// range; errno keeps its value unless strtod set it.
double ParseDouble(const char* text, bool* ok = nullptr);

// A text cut at ":" into a host and a port.
struct HostAndPort {
  std::string host;
  int32_t port = 0;
};
// The text's pieces between ":" (empty pieces dropped): two give the first and
// StringToIntAtoi of the second; one gives it and 0; none or three and more
// (an IPv6 address) give an empty host and 0. Null counts as empty.
HostAndPort SplitByColon(const char* text);

// Appends to bytes one byte per two characters of text, from the start: each
// piece reads as strtoul in base 16 reads it, and its low eight bits are
// appended ("1g" gives 1, " f" 15, "-1" 0xFF, "g1" 0). An odd length is
// reported, and its last character is a piece of its own. Returns
// text.size() / 2.
size_t HexToByteVector(std::string_view text, ByteVector& bytes);

// "0" for 0, "1E3" from 1 to 1023; above that the count divided by 10 until
// the last value divided was at most 999, written as quotient "E" divisions,
// a quotient ending in 0 being divided once more (12345 gives "12E3", 1024
// "1E3").
std::string FormatCountMagnitude(uint64_t count);
