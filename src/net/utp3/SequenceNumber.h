#pragma once

#include <cstdint>

namespace Utp3 {

// A 32-bit packet number that wraps around: a is before b when the distance
// from a forwards to b is shorter than from b forwards to a, so of two numbers
// 2^31 apart neither is before the other.
struct SequenceNumber {
  uint32_t value = 0;

  // (b - a) mod 2^32.
  static constexpr uint32_t Distance(uint32_t a, uint32_t b) { return b - a; }
  static constexpr bool IsBefore(uint32_t a, uint32_t b) { return b - a < a - b; }
  static constexpr bool IsAfter(uint32_t a, uint32_t b) { return IsBefore(b, a); }
  // The later of the two by wrap-around order (a when neither is before the other).
  static constexpr uint32_t Later(uint32_t a, uint32_t b) { return IsBefore(a, b) ? b : a; }

  constexpr bool operator==(const SequenceNumber&) const = default;
  constexpr bool IsBefore(SequenceNumber other) const { return IsBefore(value, other.value); }
};

}  // namespace Utp3
