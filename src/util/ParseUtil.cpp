#include "util/ParseUtil.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "logging/Log.h"
#include "util/string/HexText.h"
#include "util/string/StringUtil.h"

namespace {

constexpr size_t kMaxSwitchOrVersionLength = 20;

bool IsAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}

bool EqualsIgnoringAsciiCase(std::string_view text, std::string_view lowerWord) {
  if (text.size() != lowerWord.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != lowerWord[i]) return false;
  }
  return true;
}

// Reads an int at cursor as scanf's "%d" does, except that a value outside int
// fails instead of being undefined. Moves cursor past the number.
bool ScanInt(const char*& cursor, int& value) {
  const char* p = cursor;
  while (IsSpace(*p)) ++p;
  const bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  if (!IsAsciiDigit(*p)) return false;
  int64_t magnitude = 0;
  for (; IsAsciiDigit(*p); ++p) {
    magnitude = magnitude * 10 + (*p - '0');
    if (magnitude > int64_t{INT_MAX} + 1) return false;
  }
  if (!negative && magnitude > INT_MAX) return false;
  value = static_cast<int>(negative ? -magnitude : magnitude);
  cursor = p;
  return true;
}

// The 64-bit value of a whole-number text when it lies in [-2^31, 2^32 - 1].
bool ParseIn32BitRange(const char* text, int64_t& value) {
  int64_t parsed = 0;
  if (ParseInt64(text, &parsed) != kParseNumberOk) return false;
  if (parsed < INT32_MIN || parsed > int64_t{UINT32_MAX}) return false;
  value = parsed;
  return true;
}

}  // namespace

int ParseInt64(const char* text, int64_t* out) {
  if (text == nullptr) return kParseNumberInvalid;
  char* end = nullptr;
  errno = 0;
  const long long value = strtoll(text, &end, 0);
  if (end == text || errno == ERANGE) return kParseNumberInvalid;
  if (*end != '\0') return kParseNumberTrailingText;
  if (out == nullptr) {
    ASSERT_FAILED();
    return kParseNumberOk;
  }
  *out = value;
  return kParseNumberOk;
}

int ParseUInt64(const char* text, uint64_t* out) {
  if (text == nullptr) return kParseNumberInvalid;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = strtoull(text, &end, 0);
  if (end == text || errno == ERANGE) return kParseNumberInvalid;
  if (*end != '\0') return kParseNumberTrailingText;
  if (out == nullptr) {
    ASSERT_FAILED();
    return kParseNumberOk;
  }
  *out = value;
  return kParseNumberOk;
}

int64_t ParseDecimalInt64(const char* text) {
  if (text == nullptr) return 0;
  return strtoll(text, nullptr, 10);
}

int32_t ParseIntChecked(const char* text, bool* ok) {
  int64_t value = 0;
  const bool parsed = ParseIn32BitRange(text, value);
  if (ok != nullptr) *ok = parsed;
  return static_cast<int32_t>(static_cast<uint32_t>(value));
}

uint32_t ParseUIntChecked(const char* text, bool* ok) {
  int64_t value = 0;
  const bool parsed = ParseIn32BitRange(text, value);
  if (ok != nullptr) *ok = parsed;
  return static_cast<uint32_t>(value);
}

int32_t ParseVersionString(const std::string& text) {
  if (text.size() > kMaxSwitchOrVersionLength) return -1;
  const std::string_view version = TrimView(text);
  if (version.empty() || !IsAsciiDigit(version[0])) return -1;

  constexpr uint32_t kFieldMax[3] = {0xFF, 0xFF, 0xFFFF};
  uint32_t fields[3] = {0, 0, 0};
  size_t part = 0;
  for (char c : version) {
    if (c == '.' || c == ',') {
      ++part;
      continue;
    }
    if (!IsAsciiDigit(c) || part >= 5) return -1;
    if (part < 3) {
      fields[part] = fields[part] * 10 + static_cast<uint32_t>(c - '0');
      if (fields[part] > kFieldMax[part]) return -1;
    }
  }
  return static_cast<int32_t>((fields[0] << 24) | (fields[1] << 16) | fields[2]);
}

int ParseBooleanValue(const std::string& text) {
  if (text.size() > kMaxSwitchOrVersionLength) return -1;
  const std::string_view value = TrimView(text);
  if (EqualsIgnoringAsciiCase(value, "true")) return 1;
  if (EqualsIgnoringAsciiCase(value, "false")) return 0;
  bool sawZero = false;
  bool sawOne = false;
  for (char c : value) {
    if (c == '\t' || c == '\n' || c == ' ') continue;
    if (sawOne) return -1;
    if (c == '1') {
      sawOne = true;
    } else if (c == '0') {
      sawZero = true;
    } else {
      return -1;
    }
  }
  if (sawOne) return 1;
  return sawZero ? 0 : -1;
}

int ParseMinutesAndSeconds(const std::string& text) {
  const char* cursor = text.c_str();
  int seconds = 0;
  if (*cursor == ':') {
    ++cursor;
    if (!ScanInt(cursor, seconds) || seconds < 0 || seconds > 59) return -1;
    return seconds;
  }
  int minutes = 0;
  if (strchr(cursor, ':') != nullptr) {
    if (!ScanInt(cursor, minutes) || *cursor != ':') return -1;
    ++cursor;
    if (!ScanInt(cursor, seconds)) return -1;
    if (minutes < 0 || seconds < 0 || seconds > 59) return -1;
    if (minutes > (INT_MAX - seconds) / 60) return -1;
    return minutes * 60 + seconds;
  }
  if (!ScanInt(cursor, minutes) || minutes < 0) return -1;
  return minutes;
}

bool HexToBytes(void* out, const char* text, size_t n, bool strict) {
  if (n % 2 != 0 || text == nullptr) return false;
  unsigned char* bytes = static_cast<unsigned char*>(out);
  for (size_t i = 0; i < n; ++i) {
    if (text[i] == '\0') return false;
    int digit = HexDigitValue(text[i]);
    if (digit < 0) {
      if (strict) return false;
      digit = 0;
    }
    if (i % 2 == 0) {
      bytes[i / 2] = static_cast<unsigned char>(digit << 4);
    } else {
      bytes[i / 2] |= static_cast<unsigned char>(digit);
    }
  }
  return text[n] == '\0';
}
