#include "logging/DebugOptions.h"

namespace {
std::atomic<DebugOptions*> gInstance{nullptr};
std::once_flag gCreateOnce;
}  // namespace

void DebugOptions::Create() {
  std::call_once(gCreateOnce, [] { gInstance.store(new DebugOptions(), std::memory_order_release); });
}

DebugOptions* DebugOptions::Get() { return gInstance.load(std::memory_order_acquire); }

bool IsLogEnabled(uint32_t bits) {
  const uint32_t mask = DebugOptions::Get()->GetLogMask();
  return (mask & bits) == bits;
}

bool IsFeatureEnabled(uint32_t bits) {
  return (DebugOptions::Get()->GetFeaturesMask() & bits) != 0;
}

bool IsAnyLogEnabled() {
  const DebugOptions* options = DebugOptions::Get();
  return options != nullptr && options->GetLogMask() != 0;
}
