#pragma once

#include <cstdint>

// One direction's delay samples of a generation-1 socket: the base (least
// sample of the last 13 minutes) and the last three samples above it. All
// values are 32-bit microsecond clock differences compared with wrap-around.
struct DelayHistory {
  uint32_t delay_base = 0;
  uint32_t cur_delay_hist[3] = {};
  int cur_delay_idx = 0;
  uint32_t delay_base_hist[13] = {};
  int delay_base_idx = 0;
  uint64_t delay_base_time = 0;
  bool delay_base_initialized = false;

  // a is less than b when the forward distance from a to b is the shorter.
  static bool WrappingLess(uint32_t a, uint32_t b) { return b - a < a - b; }

  void Clear(uint64_t nowMs);
  void AddSample(uint32_t sample, uint64_t nowMs);
  void Shift(uint32_t offset);
  // The least of the three current samples.
  uint32_t GetValue() const;
};
