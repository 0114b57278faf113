#pragma once

#include <cstdint>

// Times kept in 32 bits: seconds since 1970, where 0xFFFFFFFF means "no time".

// The value itself when it lies in 0 to 0xFFFFFFFE; 0xFFFFFFFF for anything
// else (negative values and values too large alike).
constexpr uint32_t ClampToUInt32(int64_t value) {
  return value >= 0 && value < 0xFFFFFFFF ? static_cast<uint32_t>(value) : 0xFFFFFFFFu;
}

// 0xFFFFFFFF reads as -1; every other value as itself.
constexpr int64_t ExtendUInt32Sentinel(uint32_t value) {
  return value == 0xFFFFFFFFu ? -1 : static_cast<int64_t>(value);
}
