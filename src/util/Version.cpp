#include "util/Version.h"

#include <tuple>

#include "logging/Log.h"
#include "util/string/StringUtil.h"

namespace {

constexpr Version kCurrent(4, 1, 1, 2449);

// Decimal digits at the start of text, at most UINT32_MAX; consumes them.
bool ReadPart(std::string_view& text, uint32_t* part) {
  uint64_t value = 0;
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    value = value * 10 + static_cast<uint64_t>(text[digits] - '0');
    if (value > UINT32_MAX) return false;
    ++digits;
  }
  if (digits == 0) return false;
  *part = static_cast<uint32_t>(value);
  text.remove_prefix(digits);
  return true;
}

}  // namespace

Version Version::Current() {
  return kCurrent;
}

int Version::Parse(std::string_view text) {
  *this = Version();
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  if (text.empty()) return -1;
  uint32_t* const parts[4] = {&major_, &minor_, &third_, &fourth_};
  int read = 0;
  while (read < 4) {
    if (read > 0) {
      if (text.empty() || text.front() != '.') break;
      text.remove_prefix(1);
    }
    if (!ReadPart(text, parts[read])) break;
    ++read;
  }
  return read;
}

std::string Version::ToString(int count) const {
  if (count < 1 || count > 4) {
    ASSERT_FAILED();
    return std::string();
  }
  const uint32_t parts[4] = {major_, minor_, third_, fourth_};
  std::string text = std::to_string(parts[0]);
  for (int i = 1; i < count; ++i) {
    text += '.';
    text += std::to_string(parts[i]);
  }
  return text;
}

bool Version::operator<(const Version& other) const {
  return std::tie(major_, minor_, third_, fourth_) <
         std::tie(other.major_, other.minor_, other.third_, other.fourth_);
}

bool Version::operator>(const Version& other) const {
  return other < *this;
}

bool Version::operator==(const Version& other) const {
  return std::tie(major_, minor_, third_, fourth_) ==
         std::tie(other.major_, other.minor_, other.third_, other.fourth_);
}
