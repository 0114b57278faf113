#include "core/LegacyUpgradeFlag.h"

#include <atomic>

namespace {

std::atomic<bool> gLegacyUpgrade{false};

}  // namespace

namespace LegacyUpgradeFlag {

bool Get() {
  return gLegacyUpgrade.load(std::memory_order_relaxed);
}

void Set(bool value) {
  gLegacyUpgrade.store(value, std::memory_order_relaxed);
}

}  // namespace LegacyUpgradeFlag
