#include "util/FormatConversions.h"

#include <cstring>

namespace {

// Every conversion letter of FormatArgs that reads an argument.
constexpr std::string_view kArgumentLetters = "diuxXobtzpcsSwWmUeBDhHRIVAafYZO";

bool IsFlag(char c) {
  return c != '\0' && std::strchr("-+ #0:", c) != nullptr;
}

bool IsConversionDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

std::string FormatConversions(std::string_view format) {
  format = format.substr(0, format.find('\0'));
  std::string tokens;
  size_t i = 0;
  const auto at = [&](size_t k) { return k < format.size() ? format[k] : '\0'; };
  while ((i = format.find('%', i)) != std::string_view::npos) {
    ++i;
    while (IsFlag(at(i))) ++i;
    // Stars read their int even when the text ends right after them.
    if (at(i) == '*') {
      tokens.append("*,");
      ++i;
    } else {
      while (IsConversionDigit(at(i))) ++i;
    }
    if (at(i) == '.') {
      ++i;
      if (at(i) == '*') {
        tokens.append("*,");
        ++i;
      } else {
        while (IsConversionDigit(at(i))) ++i;
      }
    }
    const size_t conversionStart = i;
    if (at(i) == 'l' || at(i) == 'L') ++i;
    const char letter = at(i);
    if (letter == '\0') break;
    ++i;
    if (kArgumentLetters.find(letter) == std::string_view::npos) continue;
    tokens.append(format.substr(conversionStart, i - conversionStart));
    tokens.push_back(',');
  }
  return tokens;
}
