#include "support/CaseName.h"

#include <cctype>
#include <cstdint>
#include <cstdio>

std::string CaseName(std::string_view text) {
  constexpr size_t kMaxLength = 48;
  constexpr size_t kKeptLength = 40;
  constexpr std::string_view kKept = " .:=?&%+-/";
  const bool cut = text.size() > kMaxLength;
  std::string name;
  for (const char c : text.substr(0, cut ? kKeptLength : kMaxLength)) {
    const bool kept =
        isalnum(static_cast<unsigned char>(c)) != 0 || kKept.find(c) != std::string_view::npos;
    name += kept ? c : '_';
  }
  if (cut) {
    // 32-bit FNV-1a.
    uint32_t digest = 2166136261u;
    for (const char c : text) digest = (digest ^ static_cast<unsigned char>(c)) * 16777619u;
    char suffix[16];
    snprintf(suffix, sizeof(suffix), "~%08x", digest);
    name += suffix;
  }
  return name;
}
