#include "util/NumberText.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "logging/Log.h"
#include "util/ByteVector.h"

namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// The leading digits' value; false when there is no digit or the value
// exceeds limit.
bool ReadDigits(std::string_view text, uint64_t limit, uint64_t& value) {
  if (text.empty() || !IsDigit(text[0])) return false;
  value = 0;
  for (size_t i = 0; i < text.size() && IsDigit(text[i]); ++i) {
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    if (value > (limit - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

bool IsTrueText(const char* text) {
  static constexpr char kTrue[] = "true";
  for (size_t i = 0; i < sizeof(kTrue); ++i) {
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] + 32) : text[i];
    if (c != kTrue[i]) return false;
  }
  return true;
}

}  // namespace

uint64_t ParseDecimalUInt64(std::string_view text) {
  uint64_t value = 0;
  return ReadDigits(text, UINT64_MAX, value) ? value : 0;
}

int64_t StringToInt64(std::string_view text) {
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  const uint64_t limit = negative ? uint64_t{1} << 63 : uint64_t{INT64_MAX};
  uint64_t magnitude = 0;
  if (!ReadDigits(text, limit, magnitude)) return 0;
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

int32_t StringToIntAtoi(const char* text) {
  if (text == nullptr) return 0;
  const long value = strtol(text, nullptr, 10);
  if (value < INT32_MIN) return INT32_MIN;
  if (value > INT32_MAX) return INT32_MAX;
  return static_cast<int32_t>(value);
}

bool ParseBoolString(const char* text) {
  if (text == nullptr) return false;
  if (IsTrueText(text)) return true;
  const long value = strtol(text, nullptr, 10);
  return value != 0;
}

double ParseDouble(const char* text, bool* ok) {
  const int savedErrno = errno;
  errno = 0;
  char* end = nullptr;
  const double value = text != nullptr ? strtod(text, &end) : 0.0;
  const bool converted = text != nullptr && end != text && errno != ERANGE;
  if (errno == 0) errno = savedErrno;
  if (ok != nullptr) *ok = converted;
  return converted ? value : 0.0;
}

HostAndPort SplitByColon(const char* text) {
  std::vector<std::string> pieces;
  const std::string_view whole = text != nullptr ? std::string_view(text) : std::string_view();
  for (size_t position = 0; position < whole.size() && pieces.size() < 3;) {
    size_t end = whole.find(':', position);
    if (end == std::string_view::npos) end = whole.size();
    if (end > position) pieces.emplace_back(whole.substr(position, end - position));
    position = end + 1;
  }
  HostAndPort result;
  if (pieces.size() == 1 || pieces.size() == 2) result.host = pieces[0];
  if (pieces.size() == 2) result.port = StringToIntAtoi(pieces[1].c_str());
  return result;
}

size_t HexToByteVector(std::string_view text, ByteVector& bytes) {
  ASSERT_OR_REPORT(text.size() % 2 == 0);
  bytes.reserve(bytes.size() + text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    char piece[3] = {text[i], i + 1 < text.size() ? text[i + 1] : '\0', '\0'};
    bytes.push_back(static_cast<unsigned char>(strtoul(piece, nullptr, 16) & 0xFF));
  }
  return text.size() / 2;
}

std::string FormatCountMagnitude(uint64_t count) {
  if (count == 0) return "0";
  if (count < 1024) return "1E3";
  uint64_t quotient = count;
  uint64_t divided = 0;
  unsigned exponent = 0;
  do {
    divided = quotient;
    quotient /= 10;
    ++exponent;
  } while (divided > 999);
  if (quotient % 10 == 0) {
    quotient /= 10;
    ++exponent;
  }
  return std::to_string(quotient) + "E" + std::to_string(exponent);
}
