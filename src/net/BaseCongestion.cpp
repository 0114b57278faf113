#include "net/BaseCongestion.h"

#include <algorithm>

uint32_t BaseCongestion::WindowFor(bool timedOut, uint32_t factor, float rate, uint64_t minRtt,
                                   uint32_t correction, uint32_t smallest, uint32_t largest) {
  if (timedOut) return 1;
  const double window =
      static_cast<double>(factor) * rate * static_cast<double>(minRtt + correction) / 1000000.0;
  if (window >= largest) return largest;
  return std::max(static_cast<uint32_t>(window), smallest);
}
