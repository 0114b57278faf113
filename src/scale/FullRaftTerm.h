#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

namespace Scaleout {

// An election term: the configuration version it was opened under and the
// term number. Terms of one version are ordered by number; terms below
// kFirstRealTerm are probe terms, which only promote a candidate.
struct FullRaftTerm {
  static constexpr uint32_t kFirstRealTerm = 256;

  uint64_t version = 0;
  uint32_t term = 0;

  bool operator==(const FullRaftTerm& other) const = default;
  // "version:term".
  std::string ToString() const {
    char text[32];
    std::snprintf(text, sizeof text, "%" PRIu64 ":%u", version, term);
    return text;
  }
};

}  // namespace Scaleout
