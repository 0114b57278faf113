/*
 * Tracks how far recent delay samples lie above a slowly ageing minimum, with AddSample feeding
 * both and GetValue reading the result.
 */
#include "net/DelayHistory.h"

void DelayHistory::Clear(uint64_t nowMs) {
  *this = DelayHistory{};
  delay_base_time = nowMs;
}

void DelayHistory::AddSample(uint32_t sample, uint64_t nowMs) {
  if (!delay_base_initialized) {
    for (uint32_t& entry : delay_base_hist) entry = sample;
    delay_base = sample;
    delay_base_initialized = true;
  }
  if (WrappingLess(sample, delay_base_hist[delay_base_idx]))
    delay_base_hist[delay_base_idx] = sample;
  if (WrappingLess(sample, delay_base)) delay_base = sample;
  // Unsigned subtraction survives the wrap: sample 5 over base 0xFFFFFFFB gives 10.
  cur_delay_hist[cur_delay_idx] = sample - delay_base;
  cur_delay_idx = (cur_delay_idx + 1) % 3;
  if (nowMs - delay_base_time > 60000) {
    delay_base_time = nowMs;
    delay_base_idx = (delay_base_idx + 1) % 13;
    // Overwriting the oldest slot lets the base rise again once an old minimum has aged out.
    delay_base_hist[delay_base_idx] = sample;
    delay_base = delay_base_hist[0];
    for (uint32_t entry : delay_base_hist) {
      if (WrappingLess(entry, delay_base)) delay_base = entry;
    }
  }
}

void DelayHistory::Shift(uint32_t offset) {
  for (uint32_t& entry : delay_base_hist) entry += offset;
  delay_base += offset;
}

// Unfilled slots hold 0, so the result stays 0 until three samples follow a Clear.
uint32_t DelayHistory::GetValue() const {
  uint32_t value = cur_delay_hist[0];
  for (uint32_t sample : cur_delay_hist) {
    if (sample < value) value = sample;
  }
  return value;
}
