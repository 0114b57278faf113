/*
 * Converts a lock version to and from a bencoded dictionary and a bracketed text, each pair of
 * methods undoing the other so that a version survives the round trip.
 */
#include "shared-locks/SLFileVersion.h"

#include <charconv>

#include "util/BencEntity.h"
#include "util/BencodedDict.h"
#include "util/FormatArgs.h"

SLFileVersion SLFileVersion::FromDict(const BencodedDict& dict) {
  return SLFileVersion(dict.GetInt64("v", -1), static_cast<uint64_t>(dict.GetInt64("w", 0)),
                       static_cast<uint64_t>(dict.GetInt64("m", 0)));
}

void SLFileVersion::WriteTo(BencodedDict& dict) const {
  dict.InsertInt64("v", v);
  dict.InsertInt64("w", static_cast<int64_t>(w));
  dict.InsertInt64("m", static_cast<int64_t>(m));
}

std::string SLFileVersion::ToString() const {
  std::string text;
  // The empty version's -1 wraps to the largest 64-bit number, so it prints as
  // [18446744073709551615:0:0]; Parse casts that back to -1.
  FormatString(text, "[%t:%Lu:%Lu]", static_cast<uint64_t>(v), w, m);
  return text;
}

namespace {

// One unsigned decimal field ending at stop; advances text past the stop.
bool ReadField(std::string_view& text, char stop, uint64_t& value) {
  const char* end = text.data() + text.size();
  const auto [next, error] = std::from_chars(text.data(), end, value);
  // A number too big for 64 bits fails as out of range, a sign or a space as no number; next is
  // compared with end before it is read.
  if (error != std::errc() || next == text.data() || next == end || *next != stop) return false;
  text.remove_prefix(static_cast<size_t>(next - text.data()) + 1);
  return true;
}

}  // namespace

std::optional<SLFileVersion> SLFileVersion::Parse(std::string_view text) {
  if (text.empty() || text.front() != '[') return std::nullopt;
  text.remove_prefix(1);
  uint64_t time = 0;
  SLFileVersion version;
  if (!ReadField(text, ':', time) || !ReadField(text, ':', version.w) ||
      !ReadField(text, ']', version.m) || !text.empty()) {
    return std::nullopt;
  }
  version.v = static_cast<int64_t>(time);
  return version;
}
