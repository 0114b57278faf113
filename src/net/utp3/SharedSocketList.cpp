/*
 * Computes waits that lengthen with the step along a logistic curve, and logs failures as network
 * messages.
 */
#include "net/utp3/SharedSocketList.h"

#include <cmath>

#include "logging/Log.h"
#include "logging/LogCategory.h"

namespace Utp3 {

int64_t SharedSocketListSleepUs(uint32_t step) {
  // At step 15, i is 49, t is 9500 and the result 48025.
  const uint32_t a = std::min<uint32_t>(step, 30);
  const int64_t i = static_cast<int64_t>(a) * 33333 / 10000;
  const auto t = static_cast<int64_t>(
      std::floor(20000 / (1 + std::exp((50.0 - static_cast<double>(i)) / 10))));
  return 1000 + t * 49500 / 10000;
}

void LogSharedSocketListFailure(const char* text) {
  LogMessage(LogCategory::kNetwork, "UDP: uTP3: %s", text);
}

}  // namespace Utp3
