/*
 * Copies, draws, parses and compares fixed-length session ids held in an inline character array.
 * Generate and Parse are the two ways to fill an id from outside, and both finish their checks
 * before all characters are copied in at once. The methods here look at the terminator first, so
 * an overrun is reported at the next use.
 */
#include "net/util/WebUIGuid.h"

#include <cstdint>
#include <cstring>

#include "logging/Log.h"
#include "util/posix/RandomSource.h"

namespace {

// 4 * 62: a byte below it maps onto the alphabet without favouring any letter.
constexpr unsigned kUnbiasedLimit = 4 * WebUIGuid::kAlphabet.size();

bool IsAlphabetChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

WebUIGuid::WebUIGuid(const WebUIGuid& other) {
  other.CheckTerminator();
  memcpy(chars_, other.chars_, kLength);
}

WebUIGuid& WebUIGuid::operator=(const WebUIGuid& other) {
  CheckTerminator();
  other.CheckTerminator();
  memcpy(chars_, other.chars_, kLength);
  return *this;
}

bool WebUIGuid::Generate() {
  CheckTerminator();
  char drawn[kLength];
  size_t filled = 0;
  uint8_t random[32];
  while (filled < kLength) {
    if (!SecureRandomBytes(random, sizeof(random))) {
      memset(chars_, 0, kLength);
      return false;
    }
    for (size_t i = 0; i < sizeof(random) && filled < kLength; ++i) {
      // The limit is 4 * 62 = 248: byte 247 gives 247 % 62 = 61, the last letter 'Z'. Bytes 248 to
      // 255 are skipped, else the first eight characters would come up more often.
      if (random[i] < kUnbiasedLimit) drawn[filled++] = kAlphabet[random[i] % kAlphabet.size()];
    }
  }
  memcpy(chars_, drawn, kLength);
  return true;
}

bool WebUIGuid::Parse(std::string_view text) {
  CheckTerminator();
  if (text.size() < kLength) return false;
  if (text.size() > kLength && text[kLength] != ';') return false;
  for (size_t i = 0; i < kLength; ++i) {
    if (!IsAlphabetChar(text[i])) return false;
  }
  memcpy(chars_, text.data(), kLength);
  return true;
}

bool WebUIGuid::IsEmpty() const {
  CheckTerminator();
  // One character decides, as an id holds 20 zeros or 20 alphabet characters, never a mix.
  return chars_[0] == '\0';
}

bool WebUIGuid::operator==(const WebUIGuid& other) const {
  CheckTerminator();
  other.CheckTerminator();
  return memcmp(chars_, other.chars_, kLength) == 0;
}

bool WebUIGuid::operator<(const WebUIGuid& other) const {
  CheckTerminator();
  other.CheckTerminator();
  return memcmp(chars_, other.chars_, kLength) < 0;
}

void WebUIGuid::CheckTerminator() const {
  if (chars_[kLength] != '\0') ASSERT_FAILED();
}
