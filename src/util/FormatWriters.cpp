#include "util/FormatWriters.h"

#include <arpa/inet.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "net/util/SockAddr.h"

using namespace FormatOption;

namespace {

const char kLowerDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
const char kUpperDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// The digits of a 64-bit value in base 2.
constexpr size_t kMaxIntegerDigits = 64;
// DBL_MAX has 309 integer digits.
constexpr size_t kMaxDoubleIntegerDigits = 310;
// A double's fraction is f / 2^k with k <= 1074, which has at most k decimals.
constexpr size_t kMaxFractionDigits = 1074;
// Input bytes encoded per temporary buffer (three output bytes each).
constexpr size_t kEncodeChunk = 1024;

struct DigitPairs {
  char text[200];
  constexpr DigitPairs() : text() {
    for (int i = 0; i < 100; ++i) {
      text[2 * i] = static_cast<char>('0' + i / 10);
      text[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
  }
};
constexpr DigitPairs kDigitPairs;

// Writes the digits of value backwards so that they end at end; returns how
// many (at least one).
size_t ToDigits(uint64_t value, unsigned base, bool upperCase, char* end) {
  char* p = end;
  if (base == 10) {
    while (value >= 100) {
      p -= 2;
      memcpy(p, kDigitPairs.text + 2 * (value % 100), 2);
      value /= 100;
    }
    if (value >= 10) {
      p -= 2;
      memcpy(p, kDigitPairs.text + 2 * value, 2);
    } else {
      *--p = static_cast<char>('0' + value);
    }
  } else {
    const char* digits = upperCase ? kUpperDigits : kLowerDigits;
    do {
      *--p = digits[value % base];
      value /= base;
    } while (value != 0);
  }
  return static_cast<size_t>(end - p);
}

// Decimal digits of mantissa * 2^shift (mantissa < 2^53, shift <= 971),
// written backwards to end; returns how many.
size_t BigIntegerDigits(uint64_t mantissa, int shift, char* end) {
  constexpr uint32_t kGroup = 1000000000;  // nine digits per division
  uint32_t words[34] = {};                 // little-endian; 53 + 971 bits fit in 32 words
  const unsigned __int128 shifted = static_cast<unsigned __int128>(mantissa) << (shift % 32);
  const int low = shift / 32;
  for (int i = 0; i < 3; ++i) words[low + i] = static_cast<uint32_t>(shifted >> (32 * i));
  int size = low + 3;
  while (size > 0 && words[size - 1] == 0) --size;
  char* p = end;
  while (size > 0) {
    uint64_t remainder = 0;
    for (int i = size - 1; i >= 0; --i) {
      const uint64_t current = remainder << 32 | words[i];
      words[i] = static_cast<uint32_t>(current / kGroup);
      remainder = current % kGroup;
    }
    while (size > 0 && words[size - 1] == 0) --size;
    // Inner groups keep their leading zeros; the leading group does not.
    for (int digit = 0; digit < 9 && (size > 0 || remainder != 0 || digit == 0); ++digit) {
      *--p = static_cast<char>('0' + remainder % 10);
      remainder /= 10;
    }
  }
  return static_cast<size_t>(end - p);
}

// A binary fraction below 1 that yields its exact decimal digits one by one.
class BinaryFraction {
 public:
  // fraction / 2^bits, with fraction < 2^53 and below 2^bits, bits <= 1074.
  BinaryFraction(uint64_t fraction, int bits) : size_((bits + 31) / 32) {
    const unsigned __int128 aligned = static_cast<unsigned __int128>(fraction)
                                      << (size_ * 32 - bits);
    for (int i = 0; i < 3 && i < size_; ++i) words_[i] = static_cast<uint32_t>(aligned >> (32 * i));
    SkipZeroWords();
  }

  bool IsZero() const { return low_ == size_; }

  int NextDigit() {
    uint64_t carry = 0;
    for (int i = low_; i < size_; ++i) {
      const uint64_t product = static_cast<uint64_t>(words_[i]) * 10 + carry;
      words_[i] = static_cast<uint32_t>(product);
      carry = product >> 32;
    }
    SkipZeroWords();
    return static_cast<int>(carry);
  }

 private:
  // Multiplying keeps zero low words zero, so they are skipped for good.
  void SkipZeroWords() {
    while (low_ < size_ && words_[low_] == 0) ++low_;
  }

  uint32_t words_[34] = {};  // little-endian; the value is words_ / 2^(32 * size_)
  int size_;
  int low_ = 0;
};

// Adds one unit in the last place of the decimal digits; true when the carry
// leaves them (all were nines).
bool IncrementDigits(char* digits, size_t count) {
  while (count > 0) {
    char& digit = digits[--count];
    if (digit != '9') {
      ++digit;
      return false;
    }
    digit = '0';
  }
  return true;
}

// Lays out a number from the digits of its magnitude: sign, "0x", digits
// (with leading zeros to the precision, or split by the colon flag) and the
// fill to width.
void WriteNumber(FormatSink* sink, bool negative, const char* digits, size_t count, int width,
                 int precision, uint32_t options) {
  char prefix[3];
  size_t prefixLength = 0;
  if (options & kSigned) {
    if (negative) {
      prefix[prefixLength++] = '-';
    } else if (options & kPlus) {
      prefix[prefixLength++] = '+';
    } else if (options & kSpace) {
      prefix[prefixLength++] = ' ';
    }
  }
  if (options & kHash) {
    prefix[prefixLength++] = '0';
    prefix[prefixLength++] = 'x';
  }

  const uint64_t wanted = precision > 0 ? static_cast<uint64_t>(precision) : 0;
  const bool colon = (options & kColon) != 0;
  const uint64_t leadingZeros = wanted > count ? wanted - count : 0;
  uint64_t bodyLength = leadingZeros + count;
  if (colon) bodyLength = count <= wanted ? 2 + wanted : count + 1;
  const uint64_t total = prefixLength + bodyLength;
  const uint64_t fill = static_cast<uint64_t>(width) > total ? width - total : 0;

  const bool zeroFill = (options & kZero) != 0;
  const bool rightFill = (options & kMinus) != 0 && !zeroFill;
  if (!zeroFill && !rightFill) WriteFill(sink, ' ', fill);
  WriteBytes(sink, prefix, prefixLength);
  if (zeroFill) WriteFill(sink, '0', fill);
  if (!colon) {
    WriteFill(sink, '0', leadingZeros);
    WriteBytes(sink, digits, count);
  } else if (count <= wanted) {
    WriteBytes(sink, "0.", 2);
    WriteFill(sink, '0', leadingZeros);
    WriteBytes(sink, digits, count);
  } else {
    WriteBytes(sink, digits, count - wanted);
    WriteBytes(sink, ".", 1);
    WriteBytes(sink, digits + count - wanted, wanted);
  }
  if (rightFill) WriteFill(sink, ' ', fill);
}

// The fixed-point form of a finite value, exact before the rounding.
void WriteFixedPoint(FormatSink* sink, uint64_t decimals, uint32_t options, double value) {
  const bool negative = value < 0;
  const uint64_t bits = std::bit_cast<uint64_t>(std::fabs(value));
  uint64_t mantissa = bits & ((uint64_t{1} << 52) - 1);
  int exponent = static_cast<int>(bits >> 52);
  if (exponent == 0) {
    exponent = 1;  // subnormal
  } else {
    mantissa |= uint64_t{1} << 52;
  }
  exponent -= 1075;  // value = mantissa * 2^exponent
  if (mantissa != 0 && exponent < 0) {
    const int zeros = std::min(std::countr_zero(mantissa), -exponent);
    mantissa >>= zeros;
    exponent += zeros;
  }

  char integerDigits[kMaxDoubleIntegerDigits];
  char* const integerEnd = integerDigits + sizeof(integerDigits);
  size_t integerCount = 0;
  char fraction[kMaxFractionDigits];
  size_t fractionCount = 0;
  if (exponent > 11) {
    integerCount = BigIntegerDigits(mantissa, exponent, integerEnd);
  } else if (exponent >= 0) {
    integerCount = ToDigits(mantissa << exponent, 10, false, integerEnd);
  } else {
    const int fractionBits = -exponent;
    uint64_t integer = fractionBits >= 64 ? 0 : mantissa >> fractionBits;
    BinaryFraction rest(
        fractionBits >= 64 ? mantissa : mantissa & ((uint64_t{1} << fractionBits) - 1),
        fractionBits);
    while (fractionCount < decimals && !rest.IsZero()) {
      fraction[fractionCount++] = static_cast<char>('0' + rest.NextDigit());
    }
    // Half away from zero on the exact value; precision 0 truncates.
    if (decimals > 0 && !rest.IsZero() && rest.NextDigit() >= 5 &&
        IncrementDigits(fraction, fractionCount)) {
      ++integer;
    }
    integerCount = ToDigits(integer, 10, false, integerEnd);
  }

  WriteNumber(sink, negative, integerEnd - integerCount, integerCount, 0, kNoPrecision,
              (options & (kPlus | kSpace | kHash)) | kSigned);
  if (decimals == 0 && (options & kNoPointAtZero)) return;
  WriteBytes(sink, ".", 1);
  WriteBytes(sink, fraction, fractionCount);
  WriteFill(sink, '0', decimals - fractionCount);
}

// IPv6 text as the system forms it, or "<ERROR>"; returns its length.
size_t IPv6Text(const uint8_t* address, char (&text)[INET6_ADDRSTRLEN]) {
  if (inet_ntop(AF_INET6, address, text, sizeof(text)) == nullptr) {
    strcpy(text, "<ERROR>");
  }
  return strlen(text);
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == '_' || c == '~';
}

void WriteEncoded(FormatSink* sink, const char* bytes, size_t count, bool keepUnreserved) {
  count = std::min<uint64_t>(count, RoomLeft(sink));
  char chunk[3 * kEncodeChunk];
  while (count > 0 && RoomLeft(sink) > 0) {
    const size_t n = std::min(count, kEncodeChunk);
    size_t length = 0;
    for (size_t i = 0; i < n; ++i) {
      const auto c = static_cast<unsigned char>(bytes[i]);
      if (keepUnreserved && IsUnreserved(c)) {
        chunk[length++] = static_cast<char>(c);
      } else {
        chunk[length++] = '%';
        chunk[length++] = kLowerDigits[c >> 4];
        chunk[length++] = kLowerDigits[c & 0x0F];
      }
    }
    WriteBytes(sink, chunk, length);
    bytes += n;
    count -= n;
  }
}

}  // namespace

void WriteFill(FormatSink* sink, char c, uint64_t count) {
  count = std::min(count, RoomLeft(sink));
  if (count == 0) return;
  char chunk[256];
  memset(chunk, c, std::min<uint64_t>(count, sizeof(chunk)));
  while (count > 0) {
    const size_t n = std::min<uint64_t>(count, sizeof(chunk));
    WriteBytes(sink, chunk, n);
    count -= n;
  }
}

void WritePadding(FormatSink* sink, uint64_t start, int width) {
  const uint64_t written = sink->position - start;
  if (static_cast<uint64_t>(width) > written) WriteFill(sink, ' ', width - written);
}

void WriteInteger(FormatSink* sink, uint64_t value, unsigned base, int width, int precision,
                  uint32_t options) {
  bool negative = false;
  if ((options & kSigned) && static_cast<int64_t>(value) < 0) {
    negative = true;
    value = 0 - value;
  }
  char digits[kMaxIntegerDigits];
  char* const end = digits + sizeof(digits);
  const size_t count = ToDigits(value, base, (options & kUpperCase) != 0, end);
  WriteNumber(sink, negative, end - count, count, width, precision, options);
}

void WriteDouble(FormatSink* sink, int width, int precision, uint32_t options, double value) {
  const uint64_t start = sink->position;
  if (std::isfinite(value)) {
    WriteFixedPoint(sink, precision < 0 ? 6 : static_cast<uint64_t>(precision), options, value);
  } else {
    const char* text = std::isnan(value) ? "nan" : value < 0 ? "-inf" : "inf";
    WriteBytes(sink, text, strlen(text));
  }
  WritePadding(sink, start, width);
}

namespace {

// The bytes with each control byte (below 0x20, and 0x7F) as an escape: \n,
// \r and \t, any other as \x and two lower-case hexadecimal digits.
void WriteEscapedControls(FormatSink* sink, const char* bytes, size_t length) {
  size_t plain = 0;
  for (size_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c != 0x7F) continue;
    WriteBytes(sink, bytes + plain, i - plain);
    plain = i + 1;
    const char named = c == '\n' ? 'n' : c == '\r' ? 'r' : c == '\t' ? 't' : '\0';
    if (named != '\0') {
      const char escape[2] = {'\\', named};
      WriteBytes(sink, escape, sizeof(escape));
    } else {
      const char escape[4] = {'\\', 'x', kLowerDigits[c >> 4], kLowerDigits[c & 0x0F]};
      WriteBytes(sink, escape, sizeof(escape));
    }
  }
  WriteBytes(sink, bytes + plain, length - plain);
}

}  // namespace

void WriteText(FormatSink* sink, const char* bytes, size_t length, int width, uint32_t options) {
  length = std::min<uint64_t>(length, RoomLeft(sink));
  if (length == 0) return;
  const uint64_t fill = static_cast<uint64_t>(width) > length ? width - length : 0;
  if (!(options & kMinus)) WriteFill(sink, ' ', fill);
  if (sink->escapeControls) {
    WriteEscapedControls(sink, bytes, length);
  } else {
    WriteBytes(sink, bytes, length);
  }
  if (options & kMinus) WriteFill(sink, ' ', fill);
}

void WriteIPv4(FormatSink* sink, uint32_t value, int width, int precision, uint32_t options) {
  const uint64_t start = sink->position;
  const bool zero = (options & kZero) != 0;
  const bool zeroToWidth = zero && (!(options & kMinus) || width == 0);
  const int octetWidth = zeroToWidth ? width : zero ? 3 : 0;
  for (int shift = 24; shift >= 0; shift -= 8) {
    WriteInteger(sink, (value >> shift) & 0xFF, 10, octetWidth, precision, zero ? kZero : 0);
    if (shift > 0) WriteBytes(sink, ".", 1);
  }
  if (!zeroToWidth) WritePadding(sink, start, width);
}

void WriteIPv6(FormatSink* sink, const uint8_t* address, int width, int precision,
               uint32_t options) {
  char text[INET6_ADDRSTRLEN];
  size_t length = IPv6Text(address, text);
  if (precision >= 0) length = std::min(length, static_cast<size_t>(precision));
  WriteText(sink, text, length, width, options);
}

void WriteSockAddr(FormatSink* sink, const SockAddr& address, int width, int precision,
                   uint32_t options) {
  const uint64_t start = sink->position;
  const bool withPort = (options & kWithPort) != 0;
  if (address.GetFamily() == SockAddr::kFamilyIPv4 || address.IsV4Mapped()) {
    const SockAddr v4 = address.ToV4();
    WriteIPv4(sink, v4.GetIPv4(), 0, precision, options & (kZero | kMinus));
    if (withPort) {
      WriteBytes(sink, ":", 1);
      WriteInteger(sink, v4.GetPort(), 10, 0, precision, 0);
    }
  } else {
    char text[INET6_ADDRSTRLEN];
    size_t length = IPv6Text(address.GetAddress(), text);
    if (precision >= 0) length = std::min(length, static_cast<size_t>(precision));
    if (withPort) WriteBytes(sink, "[", 1);
    WriteBytes(sink, text, length);
    if (withPort) {
      WriteBytes(sink, "]:", 2);
      WriteInteger(sink, address.GetPort(), 10, 0, kNoPrecision, 0);
    }
  }
  WritePadding(sink, start, width);
}

void WriteHexBytes(FormatSink* sink, const uint8_t* bytes, size_t count) {
  count = std::min<uint64_t>(count, RoomLeft(sink) / 2);
  char chunk[64];
  while (count > 0) {
    const size_t n = std::min<size_t>(count, sizeof(chunk) / 2);
    for (size_t i = 0; i < n; ++i) {
      chunk[2 * i] = kUpperDigits[bytes[i] >> 4];
      chunk[2 * i + 1] = kUpperDigits[bytes[i] & 0x0F];
    }
    WriteBytes(sink, chunk, 2 * n);
    bytes += n;
    count -= n;
  }
}

void WriteUrlEncoded(FormatSink* sink, const char* bytes, size_t count) {
  WriteEncoded(sink, bytes, count, true);
}

void WritePercentEncoded(FormatSink* sink, const char* bytes, size_t count) {
  WriteEncoded(sink, bytes, count, false);
}
