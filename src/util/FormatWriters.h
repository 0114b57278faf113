#pragma once

#include <cstddef>
#include <cstdint>

#include "util/FormatSink.h"

class SockAddr;

// The writers behind the formatter's conversions. Each clamps what it writes
// to the sink's room left and advances its position; none allocates.
//
// Options are one word: the flags of a conversion directive and the
// options only the conversions set.
namespace FormatOption {
constexpr uint32_t kMinus = 1u << 0;  // left-justify
constexpr uint32_t kPlus = 1u << 1;   // "+" before non-negative numbers
constexpr uint32_t kSpace = 1u << 2;  // " " before non-negative numbers
constexpr uint32_t kHash = 1u << 3;   // the prefix "0x", in every base
constexpr uint32_t kZero = 1u << 4;   // zero fill
constexpr uint32_t kColon = 1u << 5;  // the last precision digits after a "."
constexpr uint32_t kUpperCase = 1u << 8;
constexpr uint32_t kSigned = 1u << 9;
constexpr uint32_t kWithPort = 1u << 10;
constexpr uint32_t kNoPointAtZero = 1u << 11;
}  // namespace FormatOption

// A precision that was not given.
constexpr int kNoPrecision = -1;

// count copies of c.
void WriteFill(FormatSink* sink, char c, uint64_t count);
// Spaces after what was written since position start, up to width in all.
void WritePadding(FormatSink* sink, uint64_t start, int width);

// value in base (2 to 36), at least precision digits, filled to width. With
// kSigned value is read as a signed 64-bit number.
void WriteInteger(FormatSink* sink, uint64_t value, unsigned base, int width, int precision,
                  uint32_t options);

// Fixed point with precision decimals (6 when not given), rounded half away
// from zero, truncated at precision 0; always left-justified in width.
// Non-finite values print "nan", "inf" or "-inf".
void WriteDouble(FormatSink* sink, int width, int precision, uint32_t options, double value);

// bytes, padded with spaces to width (on the right with kMinus); an empty
// text writes nothing, not even the padding.
void WriteText(FormatSink* sink, const char* bytes, size_t length, int width, uint32_t options);

// value (first octet in the most significant byte) in dotted decimal.
void WriteIPv4(FormatSink* sink, uint32_t value, int width, int precision, uint32_t options);

// The 16 bytes as IPv6 text, "<ERROR>" when the system cannot form it; at
// most precision characters, through WriteText.
void WriteIPv6(FormatSink* sink, const uint8_t* address, int width, int precision,
               uint32_t options);

// IPv4 and IPv4-mapped addresses in dotted decimal, others as IPv6 text;
// with kWithPort ":" and the port follow (IPv6 text then goes in brackets).
void WriteSockAddr(FormatSink* sink, const SockAddr& address, int width, int precision,
                   uint32_t options);

// Two upper-case hexadecimal digits a byte; only whole bytes are written.
void WriteHexBytes(FormatSink* sink, const uint8_t* bytes, size_t count);

// Unreserved bytes (A-Z a-z 0-9 - . / _ ~) as they are, others as "%xx".
void WriteUrlEncoded(FormatSink* sink, const char* bytes, size_t count);
// Every byte as "%xx".
void WritePercentEncoded(FormatSink* sink, const char* bytes, size_t count);
