#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/StringSerializable.h"

class BencodedDict;

// A file's version as the lock protocol compares it: the entry's time (v, -1
// for no version), the owner key of the peer that made it (w) and the entry's
// event id (m). A plain value; any thread.
class SLFileVersion : public StringSerializable {
 public:
  SLFileVersion() = default;
  SLFileVersion(int64_t time, uint64_t owner, uint64_t eventId) : v(time), w(owner), m(eventId) {}

  // Keys "v", "w" and "m"; missing keys keep the empty version's values.
  static SLFileVersion FromDict(const BencodedDict& dict);
  void WriteTo(BencodedDict& dict) const;

  // "[v:w:m]", v printed as the formatter's %t does (unsigned).
  std::string ToString() const override;
  // The text ToString makes; nothing for any other text.
  static std::optional<SLFileVersion> Parse(std::string_view text);

  bool operator==(const SLFileVersion& other) const {
    return v == other.v && w == other.w && m == other.m;
  }

  int64_t v = -1;
  uint64_t w = 0;
  uint64_t m = 0;
};
